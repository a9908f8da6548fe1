/*
 * Tests the streaming layer. Its values are errors until the compressed stream has been read, and
 * the stream can be opened only once. Closing early or dropping the stream still finishes the work
 * and closes the source, source errors reach the reader, and a bad compression level fails at
 * open. Source counts its closes through a shared atomic and can fail at a chosen byte offset.
 */
#include "quarrystack/pkg/v1/stream/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "testsupport/common/common.h"
#include "testsupport/tarcheck/tarcheck.h"

namespace quarrystack::v1::stream {
namespace {

namespace io = platform::io;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFile;

// Produces the "sha256:"-prefixed hex form, so it compares directly with Hash::String.
std::string Sha256(std::string_view data) {
  auto h = Hasher("sha256");
  EXPECT_TRUE((*h)->Write(data));
  return "sha256:" + HexEncode((*h)->Sum());
}

std::string Random(size_t n) {
  // A fixed seed gives every run the same bytes.
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A source that records its closing and can fail after some bytes.
class Source final : public io::ReadCloser {
 public:
  Source(std::string data, std::atomic<int>* closes, size_t fail_at = SIZE_MAX)
      : data_(std::move(data)), closes_(closes), fail_at_(fail_at) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    // This is checked before EOF, so a fail_at_ within the data fails exactly there.
    if (pos_ >= fail_at_) return platform::Unexpected(platform::Error::New("source broke"));
    if (pos_ >= data_.size()) return platform::Unexpected(io::ErrEOF);
    // Reads at most 16 KiB per call and never past fail_at_. For example, a 4 MiB source with
    // fail_at 3 MiB yields exactly 3 MiB, then "source broke".
    size_t n = std::min({buf.size(), data_.size() - pos_, fail_at_ - pos_, size_t{16384}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  platform::Status Close() override {
    ++*closes_;
    return platform::Ok();
  }

 private:
  std::string data_;
  std::atomic<int>* closes_;
  size_t fail_at_;
  size_t pos_ = 0;
};

TEST(StreamLayer, ValuesAppearOnlyAfterConsumption) {
  std::atomic<int> closes{0};
  std::string src = Random(1 << 20);
  auto l = NewLayer(std::make_unique<Source>(src, &closes));
  // Before the stream is read, Digest, DiffID and Size are all ErrNotYetComputed, while MediaType
  // is known from the start.
  for (auto err : {l->Digest().error(), l->DiffID().error()}) {
    EXPECT_TRUE(platform::Is(err, ErrNotYetComputed));
    EXPECT_EQ(err.Message(), "value not computed until stream is consumed");
  }
  EXPECT_TRUE(platform::Is(l->Size().error(), ErrNotYetComputed));
  EXPECT_EQ(l->Uncompressed().error().Message(), "NYI: stream.Layer.Uncompressed is not implemented");
  EXPECT_EQ(*l->MediaType(), types::DockerGzipLayer);

  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  auto blob = io::ReadAll(**rc);
  ASSERT_TRUE(blob) << blob.error().Message();
  // Closing the consumed stream must also close the source.
  ASSERT_TRUE((*rc)->Close());
  EXPECT_GE(closes.load(), 1);

  // Digest and Size describe the compressed blob, while DiffID hashes the raw source.
  EXPECT_EQ(l->Digest()->String(), Sha256(*blob));
  EXPECT_EQ(l->DiffID()->String(), Sha256(src));
  EXPECT_EQ(*l->Size(), static_cast<int64_t>(blob->size()));
  // gzip at level 1 of the source.
  TempDir dir;
  WriteFile(dir.Join("blob.gz"), *blob);
  auto gunzip = RunShell("gunzip -c " + ShellQuote(dir.Join("blob.gz")));
  ASSERT_EQ(gunzip.exit_code, 0);
  EXPECT_TRUE(gunzip.out == src);
  // Byte 8 of a gzip header is XFL, and the value 4 marks the fastest setting, matching level 1.
  EXPECT_EQ(static_cast<unsigned char>((*blob)[8]), 4);  // XFL: fastest

  // The stream can be taken only once, even after it has been fully read.
  auto again = l->Compressed();
  ASSERT_FALSE(again);
  EXPECT_TRUE(platform::Is(again.error(), ErrAlreadyConsumed));
  EXPECT_EQ(again.error().Message(), "stream was already consumed");
}

TEST(StreamLayer, EarlyCloseStopsTheCopyAndConsumes) {
  std::atomic<int> closes{0};
  auto l = NewLayer(std::make_unique<Source>(Random(16 << 20), &closes));
  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  char buf[1000];
  // Only 1000 bytes are read before Close. The layer must still finish, closing the source and
  // making Digest and DiffID available.
  ASSERT_TRUE((*rc)->Read(buf));
  ASSERT_TRUE((*rc)->Close());
  EXPECT_GE(closes.load(), 1);
  EXPECT_TRUE(l->Digest());
  EXPECT_TRUE(l->DiffID());
  EXPECT_TRUE(platform::Is(l->Compressed().error(), ErrAlreadyConsumed));
}

TEST(StreamLayer, SourceFailureReachesTheReader) {
  std::atomic<int> closes{0};
  // The 4 MiB source breaks at 3 MiB, partway through the copy.
  auto l = NewLayer(std::make_unique<Source>(Random(4 << 20), &closes, 3 << 20));
  auto rc = l->Compressed();
  ASSERT_TRUE(rc);
  auto all = io::ReadAll(**rc);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "source broke");
  // Close still succeeds after the read error.
  EXPECT_TRUE((*rc)->Close());
}

TEST(StreamLayer, OptionsAndBadLevel) {
  std::atomic<int> closes{0};
  auto l = NewLayer(std::make_unique<Source>("abc", &closes), {WithMediaType(types::OCIGzipLayer)});
  EXPECT_EQ(*l->MediaType(), types::OCIGzipLayer);
  // The level is written directly to the field. The error appears only when Compressed opens the
  // stream.
  l->compression = 42;
  auto rc = l->Compressed();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Message(), "gzip: invalid compression level: 42");
}

// A stream dropped without Close still stops and joins its worker.
TEST(StreamLayer, DestroyingTheStreamJoinsTheWorker) {
  std::atomic<int> closes{0};
  auto l = NewLayer(std::make_unique<Source>(Random(8 << 20), &closes));
  {
    // rc leaves scope without Close, and its destructor must still close the source.
    auto rc = l->Compressed();
    ASSERT_TRUE(rc);
  }
  EXPECT_GE(closes.load(), 1);
}

}  // namespace
}  // namespace quarrystack::v1::stream
