#pragma once
// Whatever acts later on behalf of a write (its timers, the answers to its
// questions, the rest of its start after each wait) carries the ticket of the
// moment it was armed and does nothing once that ticket is void: another write
// began, the receiver started over or was switched on or off, the port was
// opened or closed, another file was chosen, or the window closed. Counting
// these is the one rule; nobody compares the writer's state before and after.

#include <cstdint>
#include <vector>

class QTimer;

// What voids a ticket, in the order VoidedBy names the first of several.
enum class TWriteChange { WindowClosed, PortChanged, ReceiverRestarted, WriteBegan, FileChosen };

struct TWriteTicket {
  std::uint64_t writes = 0, sessions = 0, ports = 0, files = 0;
  bool closed = false;
  friend bool operator==(const TWriteTicket&, const TWriteTicket&) = default;
};

class TWriteLedger {
 public:
  TWriteTicket Ticket() const { return now_; }
  bool Holds(const TWriteTicket& ticket) const { return !now_.closed && ticket == now_; }
  // The change that voided `ticket`; for a ticket that holds, any value.
  TWriteChange VoidedBy(const TWriteTicket& ticket) const;
  bool Closed() const { return now_.closed; }

  // Counts the change and stops every timer armed before it: a timer of an
  // earlier write never acts on a later one.
  void Note(TWriteChange change);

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
