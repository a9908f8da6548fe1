#include "quarrystack/compression/parallel_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/common/common.h"
#include "testsupport/common/peers.h"
#include "testsupport/compression/compression.h"

#ifdef _WIN32
// <windows.h> comes first: <tlhelp32.h> builds on it.
#include <windows.h>

#include <tlhelp32.h>
#endif

namespace quarrystack::compression::gzip {
namespace {

namespace io = platform::io;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr std::string_view kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
inline constexpr platform::SentinelError kDiskFull{"disk full"};

// How the caller splits its input into writes: 0 is one write of
// everything, a positive n writes of n bytes, a negative -seed writes of
// sizes drawn from 1..4999.
platform::Result<std::string> Compress(std::string_view data, const ParallelOptions& options, int split = 0) {
  io::StringWriter out;
  auto w = PW_TRY(NewParallelWriter(out, options));
  std::mt19937_64 rng(static_cast<uint64_t>(-split));
  while (!data.empty()) {
    size_t n = split == 0 ? data.size() : split > 0 ? size_t(split) : 1 + rng() % 4999;
    n = std::min(n, data.size());
    PW_TRY(w->Write(data.substr(0, n)));
    data.remove_prefix(n);
  }
  PW_TRY(w->Close());
  return out.Take();
}

// Inflates exactly one gzip member that must span all of gz (zlib checks
// the CRC-32 and length in the trailer).
platform::Result<std::string> InflateOneMember(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return platform::Unexpected(platform::Errorf("inflateInit2"));
  std::string out;
  std::vector<char> buf(1 << 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return platform::Unexpected(platform::Errorf("inflate: {}", rc));
  if (left != 0) return platform::Unexpected(platform::Errorf("{} bytes after the first member", left));
  return out;
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The threads of this process.
int ThreadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
#endif
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// How far above its count at the start a process may end on this host:
// under wine the runtime starts a thread of its own at some point of a run
// and keeps it. A writer's leaked threads would be one per compressor, so
// the checks with several threads still catch them there.
#ifdef _WIN32
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// Whether the process's thread count comes to `want` (give or take the
// runtime's own thread) within some seconds: a joined thread leaves the
// count a moment after join returns.
::testing::AssertionResult ThreadCountSettlesAt(int want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = ThreadCount();
  while (!(n >= want && n <= want + kRuntimeThreads) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  if (n >= want && n <= want + kRuntimeThreads) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the process has " << n << " threads, not " << want;
}

// Fails every write from the `fail_at`-th on (0: the first), counting them.
class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  platform::Status Write(std::string_view) override {
    if (writes++ >= fail_at_) return platform::Unexpected(kDiskFull);
    return platform::Ok();
  }
  int writes = 0;

 private:
  int fail_at_;
};

TEST(ParallelGzipTest, OneMemberThatReadersAcceptAndTheSameForAnyThreadsAndWrites) {
  PW_SKIP_WITHOUT_LINUX_PEERS();
  constexpr size_t kBlock = 4096;  // below the 32 KiB window: dictionaries span several blocks
  struct Case {
    std::string name;
    std::string data;
    size_t block_size = kBlock;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"ends on a block boundary", testsupport::compression::MixedData(10 * kBlock, 3)},
      {"one byte past a block boundary", testsupport::compression::MixedData(10 * kBlock + 1, 4)},
      {"incompressible", RandomBytes(100000, 5)},
      {"highly compressible", std::string(150000, 'a') + "b" + std::string(70000, 'a')},
      {"mixed", testsupport::compression::MixedData(200000, 6)},
      {"default blocks", testsupport::compression::MixedData(2 * kParallelBlockSize + 12345, 7),
       kParallelBlockSize},
  };
  // The level 6 outputs, checked by the outside readers at the end (in one
  // run each: the interpreter is slow to start).
  TempDir dir;
  std::string gz_files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (int level : {6, 0, 1, 9}) {
      SCOPED_TRACE(c.name + ", level " + std::to_string(level));
      auto want = Compress(c.data, {.level = level, .threads = 1, .block_size = c.block_size});
      ASSERT_TRUE(want) << want.error().Message();
      EXPECT_EQ(want->substr(0, 10), kHeader);
      auto back = InflateOneMember(*want);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_TRUE(*back == c.data);

      for (unsigned threads : {2u, 8u}) {
        for (int split : {0, 1, 997, -1}) {
          if (split == 1 && c.data.size() > 64 * 1024) continue;  // slow under the sanitizers
          SCOPED_TRACE("threads " + std::to_string(threads) + ", split " + std::to_string(split));
          auto got = Compress(c.data, {.level = level, .threads = threads, .block_size = c.block_size}, split);
          ASSERT_TRUE(got) << got.error().Message();
          EXPECT_TRUE(*got == *want);
        }
      }
      if (level == 6) {
        const std::string base = dir.Join("case" + std::to_string(i));
        WriteFile(base + ".gz", *want);
        WriteFile(base, c.data);
        gz_files += " " + ShellQuote(base + ".gz");
      }
    }
  }

  auto r = RunShell("gzip -t" + gz_files);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Python's reader gives exactly the input, and its zlib sees one member
  // with nothing after it.
  WriteFile(dir.Join("check.py"), R"(import gzip, sys, zlib
for f in sys.argv[1:]:
    gz = open(f, "rb").read()
    if gzip.decompress(gz) != open(f[:-3], "rb").read():
        print(f, "differs")
    d = zlib.decompressobj(31)
    d.decompress(gz)
    if not d.eof or d.unused_data:
        print(f, "is not one member")
)");
  r = RunShell("python3 " + ShellQuote(dir.Join("check.py")) + gz_files);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  if (RunShell("test -x /usr/bin/pigz").exit_code == 0) {
    r = RunShell("/usr/bin/pigz -t" + gz_files);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(ParallelGzipTest, RejectsBadSettings) {
  struct Case {
    ParallelOptions options;
    std::string error;
  };
  const Case cases[] = {
      {{.level = 10}, "gzip: invalid compression level: 10"},
      {{.level = -2, .threads = 1}, "gzip: invalid compression level: -2"},
      {{.block_size = 0}, "gzip: invalid block size: 0"},
      {{.block_size = kMaxParallelBlockSize + 1}, "gzip: invalid block size: 1073741825"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    io::DiscardWriter out;
    auto w = NewParallelWriter(out, c.options);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.error);
  }
}

TEST(ParallelGzipTest, FailedWriteIsStickyAndEveryThreadIsJoined) {
  const std::string data = RandomBytes(64 * 1024, 9);  // 16 blocks
  const int base = ThreadCount();
  struct Case {
    std::string name;
    int fail_at;  // 0: the header, 1 to 16: the blocks, 17: the trailer
  };
  const Case cases[] = {{"header", 0}, {"a middle block", 5}, {"the trailer", 17}};
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
      FailingWriter out(c.fail_at);
      auto w = NewParallelWriter(out, {.threads = threads, .block_size = 4096});
      ASSERT_TRUE(w);
      if (threads > 1) {
        EXPECT_TRUE(ThreadCountSettlesAt(base + int(threads)));
      }

      platform::Status first = platform::Ok();
      for (size_t off = 0; off < data.size() && first; off += 1000) first = (*w)->Write(data.substr(off, 1000));
      const bool failed_in_close = first.has_value();
      if (failed_in_close) first = (*w)->Close();
      ASSERT_FALSE(first);
      EXPECT_TRUE(platform::Is(first.error(), kDiskFull)) << first.error().Message();
      const int writes = out.writes;
      EXPECT_EQ(writes, c.fail_at + 1);

      auto again = (*w)->Write("more");
      ASSERT_FALSE(again);
      EXPECT_TRUE(platform::Is(again.error(), kDiskFull));
      if (!failed_in_close) {
        auto closed = (*w)->Close();
        ASSERT_FALSE(closed);
        EXPECT_TRUE(platform::Is(closed.error(), kDiskFull));
      }
      EXPECT_EQ(out.writes, writes);
      EXPECT_TRUE(ThreadCountSettlesAt(base));
    }
  }
}

TEST(ParallelGzipTest, ClosingAndDestroying) {
  const std::string data = RandomBytes(64 * 1024, 10);
  const int base = ThreadCount();
  {
    SCOPED_TRACE("destroyed without Close, blocks still in flight");
    io::StringWriter out;
    auto w = NewParallelWriter(out, {.threads = 8, .block_size = 1024});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(data));
    w->reset();
    EXPECT_TRUE(ThreadCountSettlesAt(base));
  }
  {
    SCOPED_TRACE("write after Close");
    io::StringWriter out;
    auto w = NewParallelWriter(out, {.threads = 4});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(data));
    ASSERT_TRUE((*w)->Close());
    EXPECT_TRUE(ThreadCountSettlesAt(base));
    const std::string gz = out.str();
    auto more = (*w)->Write("x");
    ASSERT_FALSE(more);
    EXPECT_TRUE(platform::Is(more.error(), ErrWriterClosed));
    EXPECT_TRUE((*w)->Close());
    EXPECT_TRUE(out.str() == gz);
    auto back = InflateOneMember(gz);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
}

}  // namespace
}  // namespace quarrystack::compression::gzip
