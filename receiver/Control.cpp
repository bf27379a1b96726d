/*
 * Runs control requests inside the receiver and sends them from outside it. HandleControl splits a
 * request into words and matches exact word counts. A fault request starts from the current faults
 * and changes one of them, so faults add up. SendControl connects to the control endpoint in the
 * runtime directory, sends the request as one packet and waits up to kAnswerMs for one answer
 * packet.
 */
#include "Control.h"

#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "PacketSocket.h"
#include "ReceiverWire.h"
#include "RuntimeDir.h"

namespace receiver {
namespace {

constexpr int kAnswerMs = 5000;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // Any run of whitespace separates words, so "power   on" matches "power on", and an empty
  // request has no words.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

bool Number(const std::string& text, int low, int high, int* out) {
  int value = 0;
  // from_chars takes no leading '+' or whitespace, and the end check refuses trailing characters.
  // Example: "12x" fails, and "0" fails against a low of 1.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return false;
  *out = value;
  return true;
}

std::string HandleFault(Receiver& receiver, const std::vector<std::string>& w) {
  Faults faults = receiver.CurrentFaults();
  // w[1] exists because HandleControl passes only requests of two or more words.
  const std::string& what = w[1];
  int value = 0;
  if (what == "none" && w.size() == 2) {
    // Clears every fault set before, not only the last one.
    faults = Faults{};
  } else if (what == "no-signal" && w.size() == 2) {
    faults.noSignal = true;
  } else if (what == "silent" && w.size() == 2) {
    faults.silent = true;
  } else if (what == "power-off-at-block" && w.size() == 3 && Number(w[2], 1, 1 << 20, &value)) {
    faults.powerOffAtBlock = value;
  } else if (what == "corrupt-block" && w.size() == 3 && Number(w[2], 1, 1 << 20, &value)) {
    faults.corruptBlock = value;
  } else if (what == "slow" && w.size() == 3 && Number(w[2], 0, 60000, &value)) {
    faults.slowMs = value;
  } else {
    return "error: unknown fault request";
  }
  receiver.SetFaults(faults);
  return "ok";
}

}  // namespace

std::string HandleControl(Receiver& receiver, const std::string& request, bool* quit) {
  const std::vector<std::string> w = Words(request);
  *quit = false;
  if (w.size() == 2 && w[0] == "power" && w[1] == "on") {
    receiver.PowerOn();
    return "ok";
  }
  if (w.size() == 2 && w[0] == "power" && w[1] == "off") {
    receiver.PowerOff();
    return "ok";
  }
  if (w.size() >= 2 && w[0] == "fault") return HandleFault(receiver, w);
  if (w.size() == 1 && w[0] == "status") return "ok\n" + receiver.Status();
  if (w.size() == 1 && w[0] == "quit") {
    *quit = true;
    return "ok";
  }
  return "error: unknown request";
}

int SendControl(const std::string& request, std::string* answer) {
  std::string path;
  try {
    path = runtimedir::File(receiverwire::kControlEndpoint);
  } catch (const std::exception& e) {
    *answer = e.what();
    return EACCES;
  }
  packetsock::Connection connection;
  if (int err = packetsock::Connection::Connect(path, &connection)) {
    *answer = "no receiver answers at " + path + ": " +
              std::error_code(err, std::generic_category()).message();
    return err;
  }
  // This is checked only after the connect, so an absent receiver is reported before a bad length.
  if (request.empty() || request.size() > 1024) {
    *answer = "request too long or empty";
    return EINVAL;
  }
  std::vector<std::byte> out(request.size());
  std::memcpy(out.data(), request.data(), request.size());
  std::vector<std::byte> in;
  int err = connection.Send(out);
  // Waits for an answer only after a successful send.
  if (err == 0) err = connection.Receive(&in, kAnswerMs);
  if (err != 0) {
    *answer = "the receiver did not answer: " + std::error_code(err, std::generic_category()).message();
    return err;
  }
  answer->assign(reinterpret_cast<const char*>(in.data()), in.size());
  return 0;
}

}  // namespace receiver
