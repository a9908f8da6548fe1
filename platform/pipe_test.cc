/*
 * Drives the pipe from two threads: a large transfer, a writer's error reaching the reader, and a
 * reader's close failing a blocked writer.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::io {
namespace {

TEST(PipeTest, TransfersDataAcrossThreadsAndEnds) {
  auto [r, w] = Pipe();
  std::string data(1 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::thread writer([&, w = w.get()] {
    // 1 MiB in 1000-byte writes. The last chunk is 576 bytes, because substr clamps at the end.
    for (size_t off = 0; off < data.size(); off += 1000) {
      ASSERT_TRUE(w->Write(std::string_view(data).substr(off, 1000)));
    }
    ASSERT_TRUE(w->Close());
  });
  auto got = ReadAll(*r);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(PipeTest, WriterErrorReachesReader) {
  auto [r, w] = Pipe();
  std::thread writer([w = w.get()] {
    // This Write returns only once the reader has taken all 7 bytes, so the close that follows
    // cannot overtake the data.
    ASSERT_TRUE(w->Write("partial"));
    w->CloseWithError(Error::New("source failed"));
  });
  char buf[64];
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "partial");
  auto e = r->Read(buf);
  writer.join();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "source failed");
}

TEST(PipeTest, ClosingReaderFailsBlockedWriter) {
  auto [r, w] = Pipe();
  Status result;
  std::thread writer([&, w = w.get()] { result = w->Write("never read"); });
  // Taking one byte proves the writer is inside Write, waiting for the rest.
  char first[1];
  auto n = r->Read(first);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  // The writer still has 9 bytes pending, so its wait ends on read_closed and it returns
  // ErrClosedPipe.
  ASSERT_TRUE(r->Close());
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrClosedPipe));
  // Later writes fail the same way, because the read end's stored error is ErrClosedPipe.
  EXPECT_TRUE(Is(w->Write("x").error(), ErrClosedPipe));
}

}  // namespace
}  // namespace platform::io
