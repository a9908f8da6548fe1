#include "quarrystack/compression/compressing_stream.h"

#include <system_error>
#include <thread>

#include "platform/pipe.h"

namespace quarrystack::compression {

namespace io = platform::io;

namespace {

// What the worker thread uses; owned by the stream and kept until the thread
// has been joined.
struct Task {
  std::unique_ptr<io::ReadCloser> src;
  std::unique_ptr<io::PipeWriter> pw;
  CompressorFactory make;

  void Run() {
    io::BufferedWriter bw(*pw, kCompressedBufferSize);
    auto zw = make(bw);
    if (!zw) {
      pw->CloseWithError(zw.error());
      return;
    }
    if (auto copied = io::Copy(**zw, *src); !copied) {
      pw->CloseWithError(copied.error());
      // The copy's error, already handed to the reader, is the one to report.
      (*zw)->Close().IgnoreError();
      src->Close().IgnoreError();
      return;
    }
    if (auto s = (*zw)->Close(); !s) {
      pw->CloseWithError(s.error());
      return;
    }
    if (auto s = bw.Flush(); !s) {
      pw->CloseWithError(s.error());
      return;
    }
    src->Close().IgnoreError();  // read to its end: nothing of it is lost
    pw->CloseWithError(platform::Error());
  }
};

class CompressingStream final : public io::ReadCloser {
 public:
  CompressingStream(std::unique_ptr<io::ReadCloser> src, CompressorFactory make) {
    auto [pr, pw] = io::Pipe();
    pr_ = std::move(pr);
    task_ = std::make_unique<Task>(Task{std::move(src), std::move(pw), std::move(make)});
    try {
      worker_ = std::thread([t = task_.get()] { t->Run(); });
    } catch (const std::system_error& e) {
      task_->pw->CloseWithError(platform::Errorf("compression: starting worker: {}", e.what()));
    }
  }
  // A destructor cannot report; Close is for the caller who must know.
  ~CompressingStream() override { CompressingStream::Close().IgnoreError(); }

  platform::Result<size_t> Read(std::span<char> buf) override { return pr_->Read(buf); }

  platform::Status Close() override {
    pr_->Close().IgnoreError();  // closing a pipe's end cannot fail
    if (worker_.joinable()) worker_.join();
    return platform::Ok();
  }

 private:
  std::unique_ptr<io::PipeReader> pr_;
  std::unique_ptr<Task> task_;
  std::thread worker_;  // uses *task_ and the pipe; joined before they go
};

}  // namespace

std::unique_ptr<io::ReadCloser> NewCompressingStream(std::unique_ptr<io::ReadCloser> src, CompressorFactory make) {
  return std::make_unique<CompressingStream>(std::move(src), std::move(make));
}

}  // namespace quarrystack::compression
