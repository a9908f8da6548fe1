#include "quarrystack/compression/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quarrystack::compression::gzip {

namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// The deflate window: a block's dictionary is at most this much input.
constexpr size_t kWindowSize = 32 * 1024;
// Room for the sync-flush marker (an empty stored block) and the last bits
// on top of deflateBound, which assumes one finished stream.
constexpr size_t kFlushSlack = 64;
constexpr std::string_view kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

Error ZlibError(int rc) { return platform::Errorf("gzip: {}", zError(rc)); }

// One raw deflate stream, reset for every block. zlib's state points back at
// its z_stream, so the object never moves: it lives behind a unique_ptr.
class BlockDeflater {
 public:
  BlockDeflater() = default;
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater() {
    if (initialised_) deflateEnd(&zs_);
  }

  static Result<std::unique_ptr<BlockDeflater>> New(int level) {
    auto d = std::make_unique<BlockDeflater>();
    // Negative window bits: raw deflate, the gzip framing is ours.
    int rc = deflateInit2(&d->zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_STREAM_ERROR) {
      return platform::Unexpected(platform::Errorf("gzip: invalid compression level: {}", level));
    }
    if (rc != Z_OK) return platform::Unexpected(ZlibError(rc));
    d->initialised_ = true;
    return d;
  }

  // Deflates `input` primed with `dict` into `out` (replacing its content),
  // ending with a sync flush, or with the end of the stream when `last`.
  // The calls made, and so the bytes, depend only on the arguments: the
  // output buffer's size is a function of input.size() alone (zlib's stored
  // blocks follow the room they are given).
  Status Deflate(std::string_view dict, std::string_view input, bool last, std::vector<char>& out) {
    if (int rc = deflateReset(&zs_); rc != Z_OK) return platform::Unexpected(ZlibError(rc));
    if (!dict.empty()) {
      int rc = deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
      if (rc != Z_OK) return platform::Unexpected(ZlibError(rc));
    }
    out.resize(deflateBound(&zs_, static_cast<uLong>(input.size())) + kFlushSlack);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs_.avail_in = static_cast<uInt>(input.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t have = 0;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      zs_.avail_out = static_cast<uInt>(out.size() - have);
      int rc = deflate(&zs_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return platform::Unexpected(ZlibError(rc));
      have = out.size() - zs_.avail_out;
      if (last ? rc == Z_STREAM_END : zs_.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(have);
    return platform::Ok();
  }

 private:
  z_stream zs_{};
  bool initialised_ = false;
};

void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class ParallelWriter final : public io::WriteCloser {
 public:
  ParallelWriter(io::Writer& out, size_t block_size) : out_(out), block_size_(block_size) {
    window_.reserve(kWindowSize);
  }
  ~ParallelWriter() override { StopWorkers(); }

  // Makes the zlib states and starts the workers; threads == 1 starts none.
  Status Start(int level, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) deflaters_.push_back(PW_TRY(BlockDeflater::New(level)));
    staging_ = TakeJob();
    if (threads == 1) return platform::Ok();
    max_in_flight_ = 2 * size_t{threads};
    try {
      for (auto& d : deflaters_) workers_.emplace_back([this, &d] { Work(*d); });
    } catch (const std::system_error& e) {
      StopWorkers();
      return platform::Unexpected(platform::Errorf("gzip: starting a worker thread: {}", e.what()));
    }
    return platform::Ok();
  }

  Status Write(std::string_view data) override {
    if (err_) return platform::Unexpected(err_);
    if (closed_) return platform::Unexpected(ErrWriterClosed);
    while (!data.empty()) {
      // A full block is handed on only when more input follows, so that the
      // last block (the one Close finishes) is never empty but for empty
      // input, whatever the write sizes.
      if (staging_->input.size() == block_size_) PW_TRY(Submit(false));
      size_t k = std::min(data.size(), block_size_ - staging_->input.size());
      staging_->input.insert(staging_->input.end(), data.data(), data.data() + k);
      data.remove_prefix(k);
    }
    return platform::Ok();
  }

  Status Close() override {
    if (closed_) return platform::Ok();
    closed_ = true;
    if (!err_) Submit(true).IgnoreError();  // kept in err_
    if (!err_) Drain(0).IgnoreError();
    if (!err_) {
      std::string trailer;
      PutLE32(trailer, crc_);
      PutLE32(trailer, static_cast<uint32_t>(total_in_));  // ISIZE: modulo 2^32
      Keep(out_.Write(trailer));
    }
    StopWorkers();
    return err_ ? platform::Unexpected(err_) : platform::Ok();
  }

 private:
  struct Job {
    std::vector<char> input;
    std::vector<char> dict;  // up to kWindowSize bytes of input before this block
    bool last = false;
    // Written by the worker that deflates the job, read by the caller after
    // `done`.
    std::vector<char> output;
    uint32_t crc = 0;
    Error err;
    // Guarded by mu_ from the job's queueing until the caller saw it set.
    bool done = false;
  };

  static void Deflate(BlockDeflater& d, Job& job) {
    std::string_view input(job.input.data(), job.input.size());
    job.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    Status s = d.Deflate(std::string_view(job.dict.data(), job.dict.size()), input, job.last, job.output);
    job.err = platform::ErrorOf(s);
  }

  void Work(BlockDeflater& d) {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        job = pending_.front();
        pending_.pop_front();
      }
      Deflate(d, *job);
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      done_cv_.notify_one();
    }
  }

  // Hands on the block being filled with its dictionary and then, unless it
  // is the last, takes a fresh one (after making room, so that at most
  // max_in_flight_ blocks exist, the one being filled included).
  Status Submit(bool last) {
    std::unique_ptr<Job> job = std::move(staging_);
    job->last = last;
    job->dict.assign(window_.begin(), window_.end());
    Slide(job->input);
    total_in_ += job->input.size();

    if (workers_.empty()) {  // one thread: deflate here
      Deflate(*deflaters_.front(), *job);
      Emit(*job);
      Recycle(std::move(job));
    } else {
      {
        std::lock_guard lock(mu_);
        pending_.push_back(job.get());
      }
      work_cv_.notify_one();
      in_flight_.push_back(std::move(job));
      Drain(max_in_flight_ - 1).IgnoreError();  // kept in err_
    }
    if (!last) staging_ = TakeJob();
    return err_ ? platform::Unexpected(err_) : platform::Ok();
  }

  // Writes out the finished blocks at the front of the line, then waits for
  // and writes the oldest ones until at most `limit` remain in flight.
  Status Drain(size_t limit) {
    while (!in_flight_.empty() && !err_) {
      {
        std::unique_lock lock(mu_);
        if (in_flight_.size() > limit) done_cv_.wait(lock, [&] { return in_flight_.front()->done; });
        if (!in_flight_.front()->done) break;
      }
      std::unique_ptr<Job> job = std::move(in_flight_.front());
      in_flight_.pop_front();
      Emit(*job);
      Recycle(std::move(job));
    }
    return err_ ? platform::Unexpected(err_) : platform::Ok();
  }

  // Writes a deflated block (after the header, for the first) and adds its
  // CRC.
  void Emit(const Job& job) {
    if (job.err) {
      Keep(platform::Unexpected(job.err));
      return;
    }
    if (!header_written_) {
      header_written_ = true;
      Keep(out_.Write(kHeader));
      if (err_) return;
    }
    Keep(out_.Write(std::string_view(job.output.data(), job.output.size())));
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.input.size())));
  }

  // Keeps the first error; the workers are no longer needed after one.
  void Keep(const Status& s) {
    if (s || err_) return;
    err_ = s.error();
    StopWorkers();
  }

  // Moves the dictionary window over the block just handed on.
  void Slide(const std::vector<char>& block) {
    if (block.size() >= kWindowSize) {
      window_.assign(block.end() - kWindowSize, block.end());
      return;
    }
    window_.insert(window_.end(), block.begin(), block.end());
    if (window_.size() > kWindowSize) window_.erase(window_.begin(), window_.end() - kWindowSize);
  }

  std::unique_ptr<Job> TakeJob() {
    if (free_.empty()) {
      auto job = std::make_unique<Job>();
      job->input.reserve(block_size_);
      return job;
    }
    std::unique_ptr<Job> job = std::move(free_.back());
    free_.pop_back();
    return job;
  }

  void Recycle(std::unique_ptr<Job> job) {
    job->input.clear();
    job->done = false;  // the workers no longer see it
    job->err = Error();
    free_.push_back(std::move(job));
  }

  // Idempotent. Workers finish the block they are deflating; queued blocks
  // are dropped.
  void StopWorkers() {
    if (workers_.empty()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // Constant after construction.
  io::Writer& out_;
  const size_t block_size_;
  size_t max_in_flight_ = 0;  // blocks handed on or being filled, at most
  // One per worker, or the caller's own when there are no workers. Each
  // worker uses only its own.
  std::vector<std::unique_ptr<BlockDeflater>> deflaters_;

  // Used only by the calling thread.
  std::unique_ptr<Job> staging_;              // the block being filled; null after Close
  std::deque<std::unique_ptr<Job>> in_flight_;  // handed on, in input order
  std::vector<std::unique_ptr<Job>> free_;     // buffers to reuse
  std::vector<char> window_;                   // the last kWindowSize bytes of input handed on
  uint64_t total_in_ = 0;
  uint32_t crc_ = 0;  // of the blocks written so far
  bool header_written_ = false;
  bool closed_ = false;
  Error err_;  // sticky
  std::vector<std::thread> workers_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // pending_ or stop_ changed
  std::condition_variable done_cv_;  // a job became done
  // Guarded by mu_.
  std::deque<Job*> pending_;  // jobs in in_flight_ that no worker took yet
  bool stop_ = false;
};

}  // namespace

Result<std::unique_ptr<io::WriteCloser>> NewParallelWriter(io::Writer& out, const ParallelOptions& options) {
  if (options.block_size == 0 || options.block_size > kMaxParallelBlockSize) {
    return platform::Unexpected(platform::Errorf("gzip: invalid block size: {}", options.block_size));
  }
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  auto w = std::make_unique<ParallelWriter>(out, options.block_size);
  PW_TRY(w->Start(options.level, threads));
  return w;
}

CompressorFactory NewParallelGzipCompressor(int level, unsigned threads) {
  return [level, threads](io::Writer& out) -> Result<std::unique_ptr<io::WriteCloser>> {
    return NewParallelWriter(out, {.level = level, .threads = threads});
  };
}

}  // namespace quarrystack::compression::gzip
