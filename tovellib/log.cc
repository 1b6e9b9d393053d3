/*
 * Writes log lines to standard error, each built in full before a mutex is taken, so lines from
 * different threads do not mix. An atomic flag selects the prefix, and Fatal adds a one-time hook
 * and process exit.
 */
#include "tovellib/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace tovel::log {
namespace {

std::atomic<bool> sourceFormat{false};
std::atomic<void (*)()> fatalHook{nullptr};
std::mutex writeMutex;

std::string Prefix(std::string_view file, int line) {
  if (sourceFormat.load(std::memory_order_relaxed)) return fmt::format("{}:{}: ", file, line);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted time takes 20 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void WriteAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may accept only part of the text, so the loop continues from where it stopped.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void SwitchToSourceFormat() { sourceFormat.store(true); }

void Write(std::string_view file, int line, std::string_view msg) {
  std::string text = Prefix(file, line);
  text.append(msg);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(writeMutex);
  WriteAll(text);
}

void SetFatalHook(void (*hook)()) { fatalHook.store(hook); }

void Fatal(std::string_view file, int line, std::string_view msg) {
  // Write has released the mutex by the time the hook runs, so the hook may log too.
  Write(file, line, msg);
  // exchange: a hook that itself ends fatally does not run again.
  if (auto hook = fatalHook.exchange(nullptr)) hook();
  ::_exit(1);
}

}  // namespace tovel::log
