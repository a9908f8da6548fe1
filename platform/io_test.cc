/*
 * Checks the io helpers against readers that return only a few bytes per call, so that ReadAll,
 * Copy, ReadFull, the buffered reader and writer, and the limiting, teeing and multi-writing
 * wrappers must each gather short reads correctly. TrickleReader supplies the short reads and a
 * chosen final error, and CountingWriter records how writes reach a sink.
 */
#include "platform/io.h"

#include <gtest/gtest.h>

namespace platform::io {
namespace {

// Hands out its data a few bytes at a time, then an error.
class TrickleReader final : public Reader {
 public:
  // step is the most bytes one Read returns; end is the error returned once all of data has been
  // handed out, ErrEOF unless another is given.
  TrickleReader(std::string data, size_t step, Error end = ErrEOF) : data_(std::move(data)), step_(step), end_(end) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once exhausted, every further call returns end rather than a zero count.
    if (pos_ == data_.size()) return Unexpected(end_);
    // Bounded by the caller's buffer, the step and what is left; for example, 200000 bytes at step
    // 777 take 257 full reads and a last one of 311 bytes.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  Error end_;
};

TEST(IoTest, ReadAllAndCopy) {
  std::string data(200000, 'x');
  // One differing byte makes a dropped, repeated or misplaced chunk fail the comparison.
  data[12345] = 'y';
  TrickleReader r(data, 777);
  EXPECT_EQ(ReadAll(r).value(), data);

  TrickleReader r2(data, 5000);
  StringWriter w;
  EXPECT_EQ(Copy(w, r2).value(), data.size());
  EXPECT_EQ(w.str(), data);

  // An end error other than ErrEOF must reach the caller of ReadAll as its error.
  TrickleReader bad("abc", 1, Error::New("disk gone"));
  EXPECT_EQ(ReadAll(bad).error().Message(), "disk gone");
}

TEST(IoTest, ReadFullDistinguishesEmptyAndShort) {
  char buf[4];
  BytesReader empty("");
  // With no byte at all ReadFull reports ErrEOF, and with only some of the four bytes it reports
  // ErrUnexpectedEOF.
  EXPECT_TRUE(Is(ReadFull(empty, buf).error(), ErrEOF));
  BytesReader shortr("ab");
  EXPECT_TRUE(Is(ReadFull(shortr, buf).error(), ErrUnexpectedEOF));
  TrickleReader ok("abcdef", 1);
  // One byte per call still fills all four bytes of buf; the remaining two bytes stay unread.
  ASSERT_TRUE(ReadFull(ok, buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(IoTest, BufferedReaderPeekKeepsBytes) {
  struct Case {
    std::string data;
    size_t peek;
    std::string want;  // fewer bytes than asked: the data ends first
  };
  // Each source gives one byte per Read, so Peek must gather across reads, and ReadAll afterwards
  // must still return every byte, the peeked ones included.
  for (const Case& c : std::vector<Case>{{"", 2, ""},
                                         {"\x1f", 2, "\x1f"},
                                         {"\x1f\x8b\x08rest", 2, "\x1f\x8b"},
                                         {"abcdef", 6, "abcdef"}}) {
    SCOPED_TRACE(c.data);
    TrickleReader src(c.data, 1);
    BufferedReader br(src);
    auto got = br.Peek(c.peek);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(ReadAll(br).value(), c.data);
  }
  TrickleReader src("abcdef", 1);
  BufferedReader small(src, 4);
  // A 4-byte buffer cannot hold a 5-byte peek.
  EXPECT_TRUE(Is(small.Peek(5).error(), ErrBufferFull));
}

// Records the size of every write it receives.
class CountingWriter final : public Writer {
 public:
  Status Write(std::string_view d) override {
    sizes.push_back(d.size());
    data.append(d);
    return Ok();
  }
  std::vector<size_t> sizes;
  std::string data;
};

TEST(IoTest, BufferedWriterGathersSmallWrites) {
  CountingWriter sink;
  BufferedWriter bw(sink, 10);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(bw.Write("abc"));
  ASSERT_TRUE(bw.Flush());
  EXPECT_EQ(sink.data, std::string(21, 0).replace(0, 21, "abcabcabcabcabcabcabc"));
  // With a 10-byte buffer, seven 3-byte writes reach the sink as 10 and 10 bytes, and Flush sends
  // the 1 left over.
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{10, 10, 1}));
}

TEST(IoTest, MultiLimitedTee) {
  StringWriter a, b;
  MultiWriter mw({&a, &b});
  BytesReader src("hello world");
  LimitedReader lr(src, 5);
  TeeReader tee(lr, mw);
  EXPECT_EQ(ReadAll(tee).value(), "hello");
  EXPECT_EQ(a.str(), "hello");
  EXPECT_EQ(b.str(), "hello");
  StringWriter c;
  // The LimitedReader stopped after 5 bytes, so src still holds the other 6; CopyN asks for 100,
  // copies those 6 and reports ErrEOF.
  EXPECT_TRUE(Is(CopyN(c, src, 100).error(), ErrEOF));
  EXPECT_EQ(c.str(), " world");
}

}  // namespace
}  // namespace platform::io
