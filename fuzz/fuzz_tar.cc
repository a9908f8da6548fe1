// The tar reader over arbitrary bytes, in small reads. Properties: every
// header read consumes input, so the archive ends; an entry's data is no
// longer than its size; and each entry read, written again by our writer and
// read back, gives the same header fields, records and data.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/tar/tar.h"

namespace tar = platform::tar;

namespace {

struct Entry {
  tar::Header header;
  std::string data;
};

bool IsDerivedKey(std::string_view k) {
  return k == tar::kPaxPath || k == tar::kPaxLinkpath || k == tar::kPaxSize || k == tar::kPaxUid ||
         k == tar::kPaxGid || k == tar::kPaxUname || k == tar::kPaxGname || k == tar::kPaxMtime;
}

// The records a writer carries over: every one but those it derives.
tar::PaxRecords Carried(const tar::PaxRecords& records) {
  tar::PaxRecords out;
  for (const auto& kv : records) {
    if (!IsDerivedKey(kv.first)) out.push_back(kv);
  }
  return out;
}

std::string Describe(const tar::Header& h) {
  return fmt::format("type {:?} name {:?} link {:?} size {} mode {:o} uid {} gid {} uname {:?} gname {:?} mtime {}.{}",
                     h.typeflag, h.name, h.linkname, h.size, h.mode, h.uid, h.gid, h.uname, h.gname, h.mtime.sec,
                     h.mtime.nsec);
}

// Reads every entry (data included); stops at the end or the first error.
std::vector<Entry> ReadEntries(platform::io::Reader& in) {
  std::vector<Entry> out;
  tar::Reader r(in);
  for (;;) {
    auto h = r.Next();
    if (!h) {
      auto again = r.Next();  // errors are sticky
      PW_FUZZ_CHECK(!again && again.error().Message() == h.error().Message(), h.error().Message());
      return out;
    }
    Entry e{std::move(*h), {}};
    auto data = platform::io::ReadAll(r);
    if (!data) return out;
    const int64_t expected = tar::IsHeaderOnlyType(e.header.typeflag) ? 0 : e.header.size;
    PW_FUZZ_CHECK(static_cast<int64_t>(data->size()) == expected, Describe(e.header));
    e.data = std::move(*data);
    out.push_back(std::move(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PieceReader pieces(fuzz::View(data, size), 600);
  std::vector<Entry> entries = ReadEntries(pieces);

  platform::io::StringWriter out;
  tar::Writer w(out);
  std::vector<const Entry*> written;
  for (const Entry& e : entries) {
    tar::Header h = e.header;
    if (tar::IsHeaderOnlyType(h.typeflag)) h.size = 0;
    // Headers no form can hold (a NUL in a name, a mode beyond the octal
    // field) are refused before anything is written.
    if (!w.WriteHeader(h)) continue;
    PW_FUZZ_CHECK(w.Write(e.data).has_value(), Describe(h));
    written.push_back(&e);
  }
  PW_FUZZ_CHECK(w.Close().has_value(), "close");

  platform::io::BytesReader in(out.str());
  std::vector<Entry> back = ReadEntries(in);
  PW_FUZZ_CHECK(back.size() == written.size(), fmt::format("{} entries written, {} read", written.size(), back.size()));
  for (size_t i = 0; i < back.size(); ++i) {
    const tar::Header& a = written[i]->header;
    const tar::Header& b = back[i].header;
    const std::string what = Describe(a) + "\nback: " + Describe(b);
    PW_FUZZ_CHECK(a.typeflag == b.typeflag && a.name == b.name && a.linkname == b.linkname, what);
    PW_FUZZ_CHECK(tar::IsHeaderOnlyType(a.typeflag) || a.size == b.size, what);
    PW_FUZZ_CHECK(a.mode == b.mode && a.uid == b.uid && a.gid == b.gid, what);
    PW_FUZZ_CHECK(a.uname == b.uname && a.gname == b.gname && a.mtime == b.mtime, what);
    PW_FUZZ_CHECK(back[i].data == written[i]->data, what);
    PW_FUZZ_CHECK(Carried(a.pax_records) == Carried(b.pax_records), what);
  }
  return 0;
}
