#pragma once

// The local input lock on X: an XInput2 grab of every slave keyboard and pointer that is not an XTest
// device. A grabbed device is detached from its master, so the PC's own keys and clicks reach nobody,
// while XTest input still flows. The server drops the grabs with our connection, so a helper that dies
// cannot lock the user out (turning devices off would outlive it).

#include <vector>

#include "input_rules.hpp"

struct _XDisplay;
union _XEvent;

namespace helper::x11 {

class XiLock {
 public:
  // Asks for hierarchy changes on a fresh connection; false without XInput2.
  bool watch(_XDisplay* display);
  // Grabs every device not yet held; when one cannot be grabbed, lets go of all and returns false.
  bool grab_all(_XDisplay* display);
  void release(_XDisplay* display);
  bool held() const { return held_; }
  // The connection went, and its grabs with it.
  void forget();
  // One event of the connection: new devices are grabbed while held; true when Ctrl+Alt+Delete on a
  // grabbed device lifted the lock.
  bool handle(_XDisplay* display, _XEvent& event);

 private:
  std::vector<int> candidates(_XDisplay* display) const;
  bool grab(_XDisplay* display, int device);

  int opcode_ = -1;
  bool held_ = false;
  std::vector<int> grabbed_;
  EscapeChord chord_;
};

// Releases of every key and button the server still holds down on its XTest devices (what injected input left
// pressed), keys first.
std::vector<XAction> xtest_held_inputs(_XDisplay* display);

}  // namespace helper::x11
