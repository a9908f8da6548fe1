// How the parsers of outside input scale on large structured inputs: each
// case is timed at sizes n, 2n, 4n and 8n (CPU time, best of three) and the
// ratio of each time to the one before is printed. Linear cost doubles per
// doubling (ratio ~2); a quadratic one quadruples. Prints figures; asserts
// nothing (the regression tests check the behaviour on such inputs).
//
// A second table gives the memory of image documents per entry: the peak of
// the heap while a manifest, an index or a configuration of n, 2n, 4n and 8n
// entries is read (bytes per entry; flat when what is read stays compact),
// and the peak for documents at the size caps made of the smallest entries,
// which the entry and value limits of the JSON reader refuse early.
//
//   bench_scaling [scale] [filter]   (scale multiplies every n, default 1;
//                                     only cases whose name holds filter)
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/io.h"
#include "platform/json/bind.h"
#include "platform/tar/tar.h"
#include "quarrystack/clientconfig/config.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/manifest.h"
#include "quarrystack/name/name.h"
#include "quarrystack/remote/fetcher.h"
#include "quarrystack/remote/transport/challenge.h"

// The heap in use and its peak, counted by the global allocation functions
// (usable sizes, so what malloc really holds).
namespace heap {
// Bytes currently held through operator new. Each allocation is counted at its usable size, which
// can be more than the size requested. Remove subtracts the same amount, so in_use returns to its
// baseline once everything has been freed.
std::atomic<int64_t> in_use{0};
std::atomic<int64_t> peak{0};
// After adding the block, peak is raised to `now` if it is lower. On failure,
// compare_exchange_weak reloads `seen`, so the loop ends as soon as peak is at least `now`,
// whether this thread set it or another thread set a higher value.
void Add(void* p) {
  if (p == nullptr) return;
  const int64_t now = in_use += static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
// The usable size can only be read while the block is still allocated, which is why operator
// delete calls this before free.
void Remove(void* p) {
  if (p != nullptr) in_use -= static_cast<int64_t>(malloc_usable_size(p));
}
}  // namespace heap

// A request for zero bytes is given 1 byte, so each successful call returns its own non-null
// pointer, and a failure throws as the standard operator new does. Memory taken with malloc
// directly does not go through here and is never counted.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap::Add(p);
  return p;
}
// Arrays are counted the same way as single objects.
void* operator new[](size_t n) { return operator new(n); }
// Remove must come before free, because the block's usable size can't be read once it is freed.
void operator delete(void* p) noexcept {
  heap::Remove(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The sized forms ignore the size they are given. The amount subtracted is always the usable size,
// the same amount Add counted.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace io = platform::io;
namespace tar = platform::tar;

// CPU time of the whole process in seconds, counting all its threads. Time spent sleeping or
// waiting is left out.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One row of the timing table: an input builder and the parse to time on what it builds.
struct Case {
  const char* name;
  // Multiplied by the scale argument, then doubled three times, so each case runs at base, 2×base,
  // 4×base and 8×base.
  size_t n;  // the smallest size
  // Builds the input of size n (not timed).
  std::function<std::string(size_t n)> make;
  // Parses it; the text says what came out (accepted, rejected, a count).
  std::function<std::string(const std::string& input)> run;
};

// ---- Inputs.

std::string Repeat(std::string_view s, size_t n) {
  // Reserving the full size first keeps the builder linear. For example, Repeat("[", 3) gives
  // "[[[".
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Commas go between members only. n = 0 gives "{}", and n = 2 with members "\"k{i}\":1" gives
// {"k0":1,"k1":1}.
std::string JsonObject(size_t n, const std::function<std::string(size_t)>& member) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += member(i);
  }
  return out + "}";
}

// Builds the archive in memory. Close ends it, and any failure of the writer aborts the run, since
// every timed input must be a complete archive.
std::string TarOf(const std::function<void(tar::Writer&)>& fill) {
  io::StringWriter out;
  tar::Writer w(out);
  fill(w);
  if (!w.Close()) std::abort();
  return out.Take();
}

// The size is taken from data so that the header and the body always agree. The default empty data
// gives an entry of size 0.
void Entry(tar::Writer& w, tar::Header h, std::string_view data = {}) {
  h.size = static_cast<int64_t>(data.size());
  if (!w.WriteHeader(h) || !w.Write(data)) std::abort();
}

// A raw metadata entry ('x' or 'g') holding one record.
void Meta(tar::Writer& w, char type, std::string_view key, std::string_view value) {
  // A PAX record's length prefix counts the whole record, its own digits included. Starting from
  // 0, each pass formats the record and tries its size as the length, until the length stops
  // changing. With key "comment" and value "global", the first record is 17 bytes, "17
  // comment=global\n" is 18, and "18 comment=global\n" stays at 18.
  std::string rec = fmt::format("{} {}={}\n", 0, key, value);
  size_t len = rec.size();
  for (;;) {
    std::string r = fmt::format("{} {}={}\n", len, key, value);
    if (r.size() == len) {
      rec = r;
      break;
    }
    len = r.size();
  }
  Entry(w, tar::Header{.typeflag = type, .name = "meta"}, rec);
}

// ---- Runs.

std::string Outcome(const platform::Status& s) { return s ? "accepted" : "rejected: " + s.error().Message(); }

// Gives the same text for a Result as the Status overload does.
template <typename T>
std::string Outcome(const platform::Result<T>& r) {
  return r ? "accepted" : "rejected: " + r.error().Message();
}

// Counts the headers Next returns, and the PAX records they carry, until Next fails. io::ErrEOF is
// the normal end and yields the counts. Any other error is reported as a rejection, so a reader
// that refuses a huge input shows up in the outcome column.
std::string ReadTar(const std::string& input) {
  io::BytesReader in(input);
  tar::Reader r(in);
  size_t entries = 0, records = 0;
  for (;;) {
    auto h = r.Next();
    if (!h) {
      if (platform::Is(h.error(), io::ErrEOF)) return fmt::format("{} entries, {} records", entries, records);
      return "rejected: " + h.error().Message();
    }
    ++entries;
    records += h->pax_records.size();
  }
}

// Each builder shapes its input to stress one parser. For example, "json deep nesting" at n =
// 20000 is 20000 '[' followed by 20000 ']', and "json nesting at the limit" repeats arrays 255
// deep n times.
std::vector<Case> Cases() {
  namespace image = quarrystack::image;
  namespace name = quarrystack::name;
  namespace transport = quarrystack::remote::transport;
  namespace clientconfig = quarrystack::clientconfig;
  namespace http = platform::http;
  return {
      {"json deep nesting", 20000, [](size_t n) { return Repeat("[", n) + Repeat("]", n); },
       [](const std::string& in) { return Outcome(platform::json::ParseValue(in)); }},
      {"json nesting at the limit, repeated", 400,
       [](size_t n) { return "[" + Repeat(Repeat("[", 255) + Repeat("]", 255) + ",", n) + "0]"; },
       [](const std::string& in) { return Outcome(platform::json::ParseValue(in)); }},
      {"config labels (object keys)", 8000,
       [](size_t n) {
         return "{\"config\":{\"Labels\":" +
                JsonObject(n, [](size_t i) { return fmt::format("\"label.{}\":\"v\"", i); }) + "}}";
       },
       [](const std::string& in) {
         io::BytesReader r(in);
         return Outcome(image::ParseConfigFile(r));
       }},
      {"config repeated key", 8000,
       [](size_t n) {
         // Every member has the key "a", so the object holds n copies of the same key. This times
         // how the parser treats repeated keys.
         return "{\"config\":{\"Labels\":" + JsonObject(n, [](size_t) { return std::string("\"a\":\"v\""); }) +
                "}}";
       },
       [](const std::string& in) {
         io::BytesReader r(in);
         return Outcome(image::ParseConfigFile(r));
       }},
      {"index manifests", 5000,
       [](size_t n) {
         // A single platform descriptor with a 64-character digest, copied n times into the
         // manifests list.
         std::string d =
             "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"size\":1,\"digest\":\"sha256:" +
             std::string(64, 'a') + "\",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}";
         std::string list = "[" + d;
         for (size_t i = 1; i < n; ++i) list += "," + d;
         return "{\"schemaVersion\":2,\"manifests\":" + list + "]}";
       },
       [](const std::string& in) {
         io::BytesReader r(in);
         return Outcome(image::ParseIndexManifest(r));
       }},
      {"config.json auths", 5000,
       [](size_t n) {
         return "{\"auths\":" +
                JsonObject(n, [](size_t i) { return fmt::format("\"r{}.example\":{{\"auth\":\"dTpw\"}}", i); }) +
                "}";
       },
       [](const std::string& in) {
         clientconfig::ClientConfig cfg;
         io::BytesReader r(in);
         // A failed read returns its outcome at once. Otherwise the configuration is serialized
         // again, so the time covers both reading and writing the auths.
         if (auto s = clientconfig::ReadCurrentFormat(r, cfg); !s) return Outcome(s);
         return Outcome(clientconfig::Serialize(cfg));
       }},
      {"tar entries", 5000,
       [](size_t n) {
         return TarOf([n](tar::Writer& w) {
           // A global header comes first, so each of the n entries after it is read while global
           // records are in force.
           Meta(w, tar::kTypeXGlobalHeader, "comment", "global");
           for (size_t i = 0; i < n; ++i) Entry(w, tar::Header{.name = fmt::format("dir/file{}", i)}, "data");
         });
       },
       ReadTar},
      {"tar PAX records in one header", 5000,
       [](size_t n) {
         return TarOf([n](tar::Writer& w) {
           tar::Header h{.name = "f"};
           // All n records go into a single header, so the archive has one file entry whose PAX
           // header grows with n.
           for (size_t i = 0; i < n; ++i) h.pax_records.emplace_back(fmt::format("k{}", i), "v");
           Entry(w, h);
         });
       },
       ReadTar},
      {"tar PAX headers before one entry", 2000,
       [](size_t n) {
         return TarOf([n](tar::Writer& w) {
           // n separate 'x' headers, one record each, all placed before a single file entry.
           for (size_t i = 0; i < n; ++i) Meta(w, tar::kTypeXHeader, fmt::format("k{}", i), "v");
           Entry(w, tar::Header{.name = "f"});
         });
       },
       ReadTar},
      {"tar global PAX headers", 1000,
       [](size_t n) {
         return TarOf([n](tar::Writer& w) {
           // n 'g' headers, one record each, before a single file entry.
           for (size_t i = 0; i < n; ++i) Meta(w, tar::kTypeXGlobalHeader, fmt::format("k{}", i), "v");
           Entry(w, tar::Header{.name = "f"});
         });
       },
       ReadTar},
      {"tar writer PAX records", 5000,
       [](size_t n) { return std::to_string(n); },
       [](const std::string& in) {
         // The input is only the count written as text. The timed part builds a header with that
         // many records and has WriteHeader encode it into a writer that discards the bytes.
         tar::Header h{.name = "f"};
         for (size_t i = 0, n = std::stoul(in); i < n; ++i) h.pax_records.emplace_back(fmt::format("k{}", i), "v");
         io::DiscardWriter out;
         tar::Writer w(out);
         return Outcome(w.WriteHeader(h));
       }},
      {"challenge parameters", 20000,
       [](size_t n) {
         std::string out = "Bearer ";
         // Parameters p0="value", p1="value", and so on, with a comma before every one but the
         // first.
         for (size_t i = 0; i < n; ++i) out += fmt::format("{}p{}=\"value\"", i ? "," : "", i);
         return out;
       },
       [](const std::string& in) {
         return fmt::format("{} parameters", transport::ParseChallenge(in).parameters.size());
       }},
      {"challenge escaped value", 100000, [](size_t n) { return "Bearer realm=\"" + Repeat("\\\"", n) + "\""; },
       [](const std::string& in) {
         // The outcome is the size of the realm value that came out of n escaped quotes.
         return fmt::format("{} bytes", transport::ParseChallenge(in).parameters["realm"].size());
       }},
      {"long reference", 100000, [](size_t n) { return "registry.example/" + Repeat("a/", n) + "b:tag"; },
       [](const std::string& in) { return Outcome(name::ParseReference(in)); }},
      {"long registry", 100000,
       [](size_t n) { return Repeat("h", n) + ".example:5000/app@sha256:" + std::string(64, 'a'); },
       [](const std::string& in) { return Outcome(name::ParseReference(in)); }},
      {"URL dot segments", 20000, [](size_t n) { return "/" + Repeat("a/../b/./", n) + "c?x=1"; },
       [](const std::string& in) {
         // The base URL is parsed again on every run and is assumed to parse. The reference holds
         // n "a/../b/./" segments to be resolved against it.
         auto base = http::ParseUrl("https://registry.example/v2/app/blobs/uploads/");
         return Outcome(http::ResolveReference(*base, in));
       }},
      {"URL query parameters", 20000,
       [](size_t n) {
         std::string out;
         // Keys cycle through k0 to k99, so most of them repeat, and every value holds a %20
         // escape for the parser to decode.
         for (size_t i = 0; i < n; ++i) out += fmt::format("{}k{}=v%20{}", i ? "&" : "", i % 100, i);
         return out;
       },
       [](const std::string& in) { return Outcome(http::ParseQuery(in)); }},
  };
}

// ---- Memory per entry.

struct MemoryCase {
  // Same shape as Case. An n of 1 marks a case built at a size cap, which runs at that one size
  // only.
  const char* name;
  size_t n;
  std::function<std::string(size_t n)> make;
  std::function<std::string(const std::string& input)> run;
};

// n copies joined with commas. The reserve allows n × (size + 1) bytes, which covers each entry
// and its comma.
std::string List(size_t n, std::string_view entry) {
  std::string out;
  out.reserve(n * (entry.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += entry;
  }
  return out;
}

// Entries of at most `bytes` in all (a document at a size cap).
size_t Fitting(size_t bytes, std::string_view entry) { return bytes / (entry.size() + 1); }

// Wraps the layers in a manifest that has an empty config object.
std::string Manifest(const std::string& layers) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{},"layers":[)" +
         layers + "]}";
}
std::string Index(const std::string& manifests) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" + manifests +
         "]}";
}
std::string Config(const std::string& history) {
  return R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"},"history":[)" + history + "]}";
}

// Same outcome text as Outcome, for the parses that return Result.
template <typename T>
std::string Parsed(const platform::Result<T>& r) {
  return r ? "accepted" : "rejected: " + r.error().Message();
}

std::vector<MemoryCase> MemoryCases() {
  namespace image = quarrystack::image;
  namespace remote = quarrystack::remote;
  const std::string descriptor =
      R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":12345,"digest":"sha256:)" +
      std::string(64, 'a') + R"("})";
  const std::string platform_descriptor =
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":1,"digest":"sha256:)" +
      std::string(64, 'a') + R"(","platform":{"os":"linux","architecture":"amd64"}})";
  const std::string history = R"({"created":"2024-01-01T00:00:00Z","created_by":"RUN make","empty_layer":true})";
  // Reads the input in place. It assumes View succeeds, since *r is used without a check.
  auto manifest = [](const std::string& in) {
    auto r = io::BytesReader::View(in);  // reads the document in place, as the program does
    return Parsed(image::ParseManifest(*r));
  };
  auto index = [](const std::string& in) {
    auto r = io::BytesReader::View(in);  // reads the document in place, as the program does
    return Parsed(image::ParseIndexManifest(*r));
  };
  auto config = [](const std::string& in) {
    auto r = io::BytesReader::View(in);  // reads the document in place, as the program does
    return Parsed(image::ParseConfigFile(*r));
  };
  // The fetcher's byte limits for manifests and configs. The cap cases stay 100 bytes under them
  // to leave room for the wrapping text.
  const auto manifest_cap = static_cast<size_t>(remote::kMaxManifestBytes);
  const auto config_cap = static_cast<size_t>(remote::kMaxConfigBytes);
  return {
      {"manifest: empty layers {}", 8192, [](size_t n) { return Manifest(List(n, "{}")); }, manifest},
      {"manifest: layer descriptors", 8192, [=](size_t n) { return Manifest(List(n, descriptor)); }, manifest},
      {"index: empty manifests {}", 8192, [](size_t n) { return Index(List(n, "{}")); }, index},
      {"index: manifests with platforms", 8192, [=](size_t n) { return Index(List(n, platform_descriptor)); }, index},
      {"config: empty history {}", 8192, [](size_t n) { return Config(List(n, "{}")); }, config},
      {"config: history entries", 8192, [=](size_t n) { return Config(List(n, history)); }, config},
      // At the size caps: one entry each, the whole cap.
      {"manifest cap of {} layers", 1,
       [=](size_t) { return Manifest(List(Fitting(manifest_cap - 100, "{}"), "{}")); }, manifest},
      {"index cap of {} manifests", 1,
       [=](size_t) { return Index(List(Fitting(manifest_cap - 100, "{}"), "{}")); }, index},
      {"config cap of {} history", 1, [=](size_t) { return Config(List(Fitting(config_cap - 100, "{}"), "{}")); },
       config},
      {"config cap of nested [] lists", 1,
       [=](size_t) {
         // inner is a list of 60000 empty lists, 180001 bytes in all (60000 × 3 − 1 for the
         // commas, plus 2 for the brackets). The outer list holds as many copies as fit under the
         // config cap.
         const std::string inner = "[" + List(60000, "[]") + "]";
         return R"({"x":[)" + List(Fitting(config_cap - 100, inner), inner) + "]}";
       },
       config},
      {"config cap of one string", 1,
       [=](size_t) { return R"({"config":{"Env":[")" + std::string(config_cap - 100, 'e') + R"("]}})"; }, config},
      {"config of one string at the limit", 1,
       [=](size_t) { return R"({"config":{"Env":[")" + std::string(platform::json::kMaxTextBytes, 'e') + R"("]}})"; },
       config},
  };
}

// For each case, the input is built first, so its own bytes are part of the baseline. The peak is
// then reset to the heap's current use and the parse is run. The peak minus the baseline is the
// most the parse held at any moment, which is divided by n. For example, a rise of 4 MiB at n =
// 8192 gives 512 B per entry.
void RunMemory(double scale, const std::string& filter) {
  fmt::print("\n{:<34} {:>7} {:>9} {:>9} {:>9} {:>9} {:>10}   {}\n", "memory: case", "n", "B/entry", "2n", "4n", "8n",
             "peak MiB", "outcome at 8n");
  for (const MemoryCase& c : MemoryCases()) {
    if (std::string(c.name).find(filter) == std::string::npos) continue;
    // Cap cases ignore scale and run once, at the size their builder chooses.
    const bool at_cap = c.n == 1;
    // The size is kept at least 1, because with n = 0 the doubling n *= 2 would stay 0 and the
    // loop would never end.
    const size_t base = at_cap ? 1 : std::max<size_t>(1, static_cast<size_t>(static_cast<double>(c.n) * scale));
    std::vector<double> per_entry;
    double peak_mib = 0;
    std::string outcome;
    for (size_t n = base; n <= (at_cap ? base : 8 * base); n *= 2) {
      const std::string input = c.make(n);
      const int64_t before = heap::in_use.load();
      // The peak is reset to the current use, not to 0, so only the growth during the run is
      // measured.
      heap::peak = before;
      outcome = c.run(input);
      const int64_t used = heap::peak.load() - before;
      per_entry.push_back(static_cast<double>(used) / static_cast<double>(n));
      // Overwritten on each pass, so what is printed is the 8n figure, or the single figure for a
      // cap case.
      peak_mib = static_cast<double>(used) / (1 << 20);
      if (at_cap) {
        outcome = fmt::format("{:.1f} MiB document, {}", static_cast<double>(input.size()) / (1 << 20), outcome);
      }
    }
    // Long outcomes are cut to 90 characters: 87 characters plus "...".
    if (outcome.size() > 90) outcome = outcome.substr(0, 87) + "...";
    if (at_cap) {
      // Cap rows print "cap" in place of n and leave the per-size columns blank, since only one
      // size ran.
      fmt::print("{:<34} {:>7} {:>9} {:>9} {:>9} {:>9} {:>10.1f}   {}\n", c.name, "cap", "", "", "", "", peak_mib,
                 outcome);
    } else {
      fmt::print("{:<34} {:>7} {:>9.0f} {:>9.0f} {:>9.0f} {:>9.0f} {:>10.1f}   {}\n", c.name, base, per_entry[0],
                 per_entry[1], per_entry[2], per_entry[3], peak_mib, outcome);
    }
    std::fflush(stdout);
  }
}

}  // namespace

// A scale argument that is not a number gives 0 through atof, and base is then raised to 1. An
// empty filter matches every case, because find("") returns 0.
int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string filter = argc > 2 ? argv[2] : "";
  fmt::print("{:<38} {:>9} {:>10} {:>10} {:>10} {:>10}   {}\n", "case", "n", "t(n) ms", "2n/n", "4n/2n", "8n/4n",
             "outcome at 8n");
  std::fflush(stdout);
  for (const Case& c : Cases()) {
    if (std::string(c.name).find(filter) == std::string::npos) continue;
    // Kept at least 1 for the same reason as in RunMemory: doubling from 0 would never end.
    const size_t base = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(c.n) * scale));
    std::vector<double> times;
    std::string outcome;
    for (size_t n = base; n <= 8 * base; n *= 2) {
      const std::string input = c.make(n);
      // The best of three CPU times is kept, so a slow round caused by cold caches or interference
      // does not count.
      double best = 1e300;
      for (int round = 0; round < 3; ++round) {
        double start = CpuSeconds();
        outcome = c.run(input);
        best = std::min(best, CpuSeconds() - start);
      }
      // The floor of 1e-7 seconds keeps the ratios below from dividing by zero. Times of 1, 2, 4
      // and 8 ms would print ratios of 2.00.
      times.push_back(std::max(best, 1e-7));
    }
    // The outcome is cut to 60 characters to fit the narrower timing table.
    if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
    fmt::print("{:<38} {:>9} {:>10.3f} {:>10.2f} {:>10.2f} {:>10.2f}   {}\n", c.name, base, times[0] * 1e3,
               times[1] / times[0], times[2] / times[1], times[3] / times[2], outcome);
    std::fflush(stdout);
  }
  // The memory table follows, using the same scale and filter.
  RunMemory(scale, filter);
  return 0;
}
