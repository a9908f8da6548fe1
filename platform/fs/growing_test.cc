#include "platform/fs/growing.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/common/common.h"

namespace platform::fs {
namespace {

// Appends to the file and reports it, as the archive's writer does.
class GrowingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Default().OpenFile(path_, kReadWrite | kCreate | kTruncate, 0666);
    ASSERT_TRUE(f) << f.error().Message();
    out_ = std::move(*f);
  }
  void TearDown() override {
    if (out_) {
      ASSERT_TRUE(out_->Close());
    }
  }
  void Append(std::string_view data) {
    ASSERT_TRUE(out_->Write(data));
    growing_.Grew(static_cast<int64_t>(data.size()));
  }

  testsupport::TempDir dir_;
  const std::string path_ = dir_.Join("archive");
  std::unique_ptr<File> out_;
  GrowingFile growing_{path_};
};

TEST_F(GrowingFileTest, ReadersFollowTheWriterAndEndWhenItCloses) {
  Append("abc");
  auto from_start = growing_.Open(0);
  ASSERT_TRUE(from_start) << from_start.error().Message();
  // Bytes past what was reported are never read, even when the file has them.
  ASSERT_TRUE(out_->Write("zz"));
  char buf[16];
  auto n = (*from_start)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");

  // A reader waits for more; the writer's next report wakes it.
  auto more = std::async(std::launch::async, [&] { return (*from_start)->Read(buf); });
  EXPECT_EQ(more.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  growing_.Grew(2);
  auto got = more.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "zz");

  Append("defg");
  growing_.Close();
  EXPECT_TRUE(growing_.Closed());
  EXPECT_EQ(growing_.Size(), 9);
  EXPECT_EQ(io::ReadAll(**from_start).value(), "defg");
  ASSERT_TRUE((*from_start)->Close());

  // Opened again at an offset, after the close too.
  auto later = growing_.Open(4);
  ASSERT_TRUE(later);
  EXPECT_EQ(io::ReadAll(**later).value(), "zdefg");
  ASSERT_TRUE((*later)->Close());
}

TEST_F(GrowingFileTest, FailureWakesAWaitingReader) {
  Append("ab");
  auto reader = growing_.Open(2);
  ASSERT_TRUE(reader);
  char buf[4];
  auto waiting = std::async(std::launch::async, [&] { return (*reader)->Read(buf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  growing_.Fail(Error::New("archive failed"));
  growing_.Close();  // ignored after a failure
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "archive failed");
  EXPECT_FALSE(growing_.Closed());
  ASSERT_TRUE((*reader)->Close());
}

TEST_F(GrowingFileTest, FileShorterThanReportedIsAnError) {
  growing_.Grew(5);  // reported, never written
  growing_.Close();
  auto reader = growing_.Open(0);
  ASSERT_TRUE(reader);
  auto all = io::ReadAll(**reader);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().Message().find("shorter than written"), std::string::npos) << all.error().Message();
  ASSERT_TRUE((*reader)->Close());
}

// A reader that comes before the writer has created the file waits for
// its first write instead of failing.
TEST(GrowingFileOpenTest, WaitsForTheWriterToCreateTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("later");
  GrowingFile growing(path);
  auto opened = std::async(std::launch::async, [&] { return growing.Open(0); });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  testsupport::WriteFile(path, "xy");
  growing.Grew(2);
  growing.Close();
  auto reader = opened.get();
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ(io::ReadAll(**reader).value(), "xy");
  ASSERT_TRUE((*reader)->Close());
}

}  // namespace
}  // namespace platform::fs
