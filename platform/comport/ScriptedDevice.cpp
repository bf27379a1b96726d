/*
 * Implements the test line and the device that the port sees over it. Every ScriptedDevice call
 * locks the line's mutex and most first consult TakeFailure, so an unplug or a scripted failure
 * replaces the normal result. Test-side calls change the queues and pending events and notify
 * wake_, which is what WaitEvents blocks on.
 */
#include "ScriptedDevice.h"

#include <cerrno>
#include <cstring>

namespace comport {

void ScriptedLine::Feed(const QByteArray& bytes) {
  std::lock_guard lock(mutex_);
  input_ += bytes;
  pendingEvents_ |= evRxChar;
  wake_.notify_all();
}

void ScriptedLine::SetLines(unsigned lines) {
  std::lock_guard lock(mutex_);
  // Only lines that differ raise events: with lines_ at CTS, SetLines(CTS|DSR) raises the DSR
  // change alone.
  pendingEvents_ |= ChangeEventsOf(lines ^ lines_);
  lines_ = lines;
  wake_.notify_all();
}

void ScriptedLine::PulseLine(unsigned line) {
  std::lock_guard lock(mutex_);
  pendingEvents_ |= ChangeEventsOf(line);
  wake_.notify_all();
}

// Replaces any earlier script for that call: FailNext(Read, EIO, 2) fails two reads, and the third
// succeeds.
void ScriptedLine::FailNext(Call call, int err, int times) {
  std::lock_guard lock(mutex_);
  failures_[call] = {err, times};
}

void ScriptedLine::Unplug() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  // Cleared so that each unplug is reported by exactly one wait.
  goneReported_ = false;
  wake_.notify_all();
}

void ScriptedLine::PlugIn() {
  std::lock_guard lock(mutex_);
  gone_ = false;
}

int ScriptedLine::Pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(input_.size());
}

bool ScriptedLine::EventsWaiting() const {
  std::lock_guard lock(mutex_);
  return pendingEvents_ != 0;
}

// Called with mutex_ held. An unplugged line overrides scripted failures without using them up:
// Open gets ENOENT and every other call EIO.
int ScriptedLine::TakeFailure(Call call) {
  if (gone_ && call != Call::Open) return EIO;
  if (gone_) return ENOENT;
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.second <= 0) return 0;
  --it->second.second;
  return it->second.first;
}

QByteArray ScriptedLine::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

QByteArray ScriptedLine::TakeWritten() {
  std::lock_guard lock(mutex_);
  QByteArray out = written_;
  written_.clear();
  return out;
}

std::vector<QByteArray> ScriptedLine::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

QString ScriptedLine::OpenedPort() const {
  std::lock_guard lock(mutex_);
  return openedPort_;
}

int ScriptedLine::OpenCount() const {
  std::lock_guard lock(mutex_);
  return openCount_;
}

bool ScriptedLine::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

LineSettings ScriptedLine::AppliedSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

int ScriptedDevice::Open(const QString& port) {
  std::lock_guard lock(line_->mutex_);
  if (int err = line_->TakeFailure(ScriptedLine::Call::Open)) return err;
  // Scripted failures are taken before the busy check. A leftover Interrupt flag, which would
  // otherwise end the first wait at once, is cleared here along with old bytes and events.
  if (line_->open_) return EBUSY;  // one opener at a time, as the real port
  line_->open_ = true;
  line_->openedPort_ = port;
  ++line_->openCount_;
  line_->interrupted_ = false;
  // What happened on the line before the opening is not an event of this one.
  line_->pendingEvents_ = 0;
  line_->input_.clear();
  return 0;
}

int ScriptedDevice::SetupQueues(int, int) {
  std::lock_guard lock(line_->mutex_);
  return line_->TakeFailure(ScriptedLine::Call::SetupQueues);
}

int ScriptedDevice::SetLineSettings(const LineSettings& settings) {
  std::lock_guard lock(line_->mutex_);
  if (int err = line_->TakeFailure(ScriptedLine::Call::SetLineSettings)) return err;
  line_->settings_ = settings;
  return 0;
}

int ScriptedDevice::SetTimeouts(const Timeouts&) {
  std::lock_guard lock(line_->mutex_);
  return line_->TakeFailure(ScriptedLine::Call::SetTimeouts);
}

int ScriptedDevice::Read(void* buffer, int count, int* got) {
  std::lock_guard lock(line_->mutex_);
  *got = 0;
  if (int err = line_->TakeFailure(ScriptedLine::Call::Read)) return err;
  // Never waits; an empty queue gives 0 bytes and success.
  const int n = std::min<int>(count, static_cast<int>(line_->input_.size()));
  if (n > 0) {
    std::memcpy(buffer, line_->input_.constData(), static_cast<size_t>(n));
    line_->input_.remove(0, n);
  }
  *got = n;
  return 0;
}

int ScriptedDevice::Write(const void* buffer, int count, int* written) {
  std::lock_guard lock(line_->mutex_);
  *written = 0;
  if (int err = line_->TakeFailure(ScriptedLine::Call::Write)) return err;
  QByteArray bytes(static_cast<const char*>(buffer), count);
  line_->written_ += bytes;
  line_->writes_.push_back(bytes);
  *written = count;
  return 0;
}

int ScriptedDevice::InputCount(int* count) {
  std::lock_guard lock(line_->mutex_);
  *count = 0;
  // Has no scripted failure of its own; only an unplug makes it fail.
  if (line_->gone_) return EIO;
  *count = static_cast<int>(line_->input_.size());
  return 0;
}

int ScriptedDevice::ModemStatus(unsigned* lines) {
  std::lock_guard lock(line_->mutex_);
  if (int err = line_->TakeFailure(ScriptedLine::Call::ModemStatus)) return err;
  *lines = line_->lines_;
  return 0;
}

int ScriptedDevice::WaitEvents(unsigned* events) {
  std::unique_lock lock(line_->mutex_);
  *events = 0;
  if (line_->gone_ && line_->goneReported_) return EIO;
  // All pending events are taken at once, so several Feeds between two waits come out as one
  // evRxChar. A wake by Interrupt returns 0 with no events.
  line_->wake_.wait(lock, [&] {
    return line_->pendingEvents_ != 0 || line_->interrupted_ || (line_->gone_ && !line_->goneReported_);
  });
  // An unplug is reported before any pending events, and only once.
  if (line_->gone_) {
    if (line_->goneReported_) return EIO;
    line_->goneReported_ = true;
    line_->interrupted_ = false;
    *events = evRxChar | evError;
    return 0;
  }
  *events = line_->pendingEvents_;
  line_->pendingEvents_ = 0;
  line_->interrupted_ = false;
  return 0;
}

void ScriptedDevice::Interrupt() {
  std::lock_guard lock(line_->mutex_);
  // The flag stays set until a wait takes it or Open clears it, so an Interrupt that comes before
  // the wait still ends the next one at once.
  line_->interrupted_ = true;
  line_->wake_.notify_all();
}

void ScriptedDevice::Close() {
  std::lock_guard lock(line_->mutex_);
  // Only frees the line for the next Open; queued bytes and events stay until that Open clears
  // them.
  line_->open_ = false;
}

DeviceFactory ScriptedFactory(std::shared_ptr<ScriptedLine> line) {
  // The port name is ignored; each call makes a new device over the same line.
  return [line](const QString&) { return std::make_unique<ScriptedDevice>(line); };
}

}  // namespace comport
