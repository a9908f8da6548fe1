// The console's Ctrl-C and Ctrl-Break events: the control handler, which
// the system calls on a thread of its own, only sets an event; the Watch's
// thread, woken by it, cancels the context.
#include <windows.h>

#include <atomic>
#include <tuple>

#include "platform/interrupt/interrupt.h"

namespace platform::interrupt {

namespace {

// The live Watch's event; null when there is none.
std::atomic<HANDLE> g_event{nullptr};
// Interrupts seen by the live Watch.
std::atomic<int> g_count{0};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  HANDLE event = g_event.load();
  // The second interrupt is left to the default handler, which ends the
  // process.
  if (event == nullptr || g_count.fetch_add(1) > 0) return FALSE;
  SetEvent(event);
  return TRUE;
}

Error SystemError(std::string_view what) { return Errorf("interrupt: {}: error {}", what, GetLastError()); }

}  // namespace

struct Watch::Host {
  HANDLE interrupt = nullptr;
  HANDLE quit = nullptr;
  bool installed = false;
};

Result<std::unique_ptr<Watch>> Watch::Start(const ContextPtr& parent) {
  std::unique_ptr<Watch> w(new Watch());
  w->host_ = std::make_unique<Host>();
  Host& host = *w->host_;
  host.interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  host.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (host.interrupt == nullptr || host.quit == nullptr) return Unexpected(SystemError("CreateEvent"));
  std::tie(w->ctx_, w->cancel_) = WithCancel(parent);

  w->thread_ = std::thread([raw = w.get(), interrupt = host.interrupt, quit = host.quit] {
    const HANDLE handles[2] = {quit, interrupt};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    raw->interrupted_ = true;
    raw->cancel_(ErrInterrupted);
  });

  g_count = 0;
  g_event = host.interrupt;
  if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
    g_event = nullptr;
    return Unexpected(SystemError("SetConsoleCtrlHandler"));  // the destructor ends the thread
  }
  host.installed = true;
  return w;
}

Watch::~Watch() {
  if (host_ == nullptr) return;
  if (host_->installed) SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  g_event = nullptr;
  if (thread_.joinable()) {
    SetEvent(host_->quit);
    thread_.join();
  }
  if (host_->interrupt != nullptr) CloseHandle(host_->interrupt);
  if (host_->quit != nullptr) CloseHandle(host_->quit);
}

}  // namespace platform::interrupt
