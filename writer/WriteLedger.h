#pragma once
// Whatever acts later on behalf of a write (its timers, the answers to its
// questions, the rest of its start after each wait) carries the ticket of the
// moment it was armed and does nothing once that ticket is void: another write
// began, the receiver started over (its start string, or switched on), the
// port was opened or closed, another file was chosen, or the window closed.
// A receiver switched off voids the questions and a start, but not a running
// write's timers: its watchdog is what ends that write. Counting these is the
// one rule; nobody compares the writer's state before and after.

#include <cstdint>
#include <vector>

class QTimer;

// What voids a ticket, in the order VoidedBy names the first of several.
enum class TWriteChange {
  WindowClosed,
  PortChanged,
  ReceiverRestarted,
  ReceiverSwitchedOff,
  WriteBegan,
  FileChosen,
};

struct TWriteTicket {
  std::uint64_t writes = 0, sessions = 0, ports = 0, files = 0, offs = 0;
  bool closed = false;
  friend bool operator==(const TWriteTicket&, const TWriteTicket&) = default;
};

class TWriteLedger {
 public:
  TWriteTicket Ticket() const { return now_; }
  // For a question or a start: nothing at all happened since.
  bool Holds(const TWriteTicket& ticket) const { return !now_.closed && ticket == now_; }
  // For a write's timers: the receiver may have been switched off since.
  bool HoldsForWrite(TWriteTicket ticket) const {
    ticket.offs = now_.offs;
    return Holds(ticket);
  }
  // The change that voided `ticket`; for a ticket that holds, any value.
  TWriteChange VoidedBy(const TWriteTicket& ticket) const;
  bool Closed() const { return now_.closed; }

  // Counts the change and, unless the receiver was only switched off, stops
  // every timer armed before it: a timer of an earlier write never acts on a
  // later one. True when it stopped them.
  bool Note(TWriteChange change);

  // Starts (or starts anew) `timer` on behalf of what runs now.
  void Arm(QTimer& timer);
  // Whether a tick of `timer` acts: it runs, and what armed it still holds.
  bool Due(const QTimer& timer) const;

 private:
  struct Armed {
    QTimer* timer;
    TWriteTicket ticket;
  };
  TWriteTicket now_;
  std::vector<Armed> armed_;
};
