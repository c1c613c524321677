#include "x11/input_lock_xi2.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cstring>

namespace helper::x11 {

namespace {

bool is_xtest_device(Display* display, const XIDeviceInfo& info) {
  const Atom prop = XInternAtom(display, "XTEST Device", True);
  if (prop != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(display, info.deviceid, prop, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                      &data) == Success) {
      const bool known = data && items >= 1 && format == 8;
      const bool xtest = known && data[0] != 0;
      if (data) XFree(data);
      if (known) return xtest;
    }
  }
  return info.name && std::strstr(info.name, "XTEST") != nullptr;
}

}  // namespace

bool XiLock::watch(Display* display) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode_, &event, &error)) {
    opcode_ = -1;
    return false;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) {
    opcode_ = -1;
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  return true;
}

std::vector<int> XiLock::candidates(Display* display) const {
  std::vector<int> out;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return out;
  for (int i = 0; i < count; ++i) {
    const auto& d = devices[i];
    const bool slave = d.use == XISlavePointer || d.use == XISlaveKeyboard || d.use == XIFloatingSlave;
    if (slave && d.enabled && !is_xtest_device(display, d)) out.push_back(d.deviceid);
  }
  XIFreeDeviceInfo(devices);
  return out;
}

bool XiLock::grab(Display* display, int device) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask{device, sizeof bits, bits};
  const Status status = XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None, XIGrabModeAsync,
                                     XIGrabModeAsync, False, &mask);
  if (status != GrabSuccess) return false;
  grabbed_.push_back(device);
  return true;
}

bool XiLock::grab_all(Display* display) {
  if (opcode_ < 0) return false;
  for (int device : candidates(display)) {
    if (std::find(grabbed_.begin(), grabbed_.end(), device) != grabbed_.end()) continue;
    if (!grab(display, device)) {
      release(display);
      return false;
    }
  }
  held_ = true;
  chord_.reset();
  XFlush(display);
  return true;
}

void XiLock::release(Display* display) {
  for (int device : grabbed_) XIUngrabDevice(display, device, CurrentTime);
  grabbed_.clear();
  held_ = false;
  chord_.reset();
  XFlush(display);
}

void XiLock::forget() {
  grabbed_.clear();
  held_ = false;
  chord_.reset();
  opcode_ = -1;
}

bool XiLock::handle(Display* display, XEvent& event) {
  XGenericEventCookie& cookie = event.xcookie;
  if (opcode_ < 0 || cookie.type != GenericEvent || cookie.extension != opcode_) return false;
  if (!XGetEventData(display, &cookie)) return false;
  bool escaped = false;
  if (cookie.evtype == XI_HierarchyChanged && held_) {
    // A device plugged in while locked is locked too; one that cannot be grabbed stays free.
    for (int device : candidates(display)) {
      if (std::find(grabbed_.begin(), grabbed_.end(), device) == grabbed_.end()) (void)grab(display, device);
    }
    XFlush(display);
  } else if ((cookie.evtype == XI_KeyPress || cookie.evtype == XI_KeyRelease) && held_) {
    const auto* e = static_cast<const XIDeviceEvent*>(cookie.data);
    const bool ours = std::find(grabbed_.begin(), grabbed_.end(), e->deviceid) != grabbed_.end();
    if (ours && chord_.key(e->detail, cookie.evtype == XI_KeyPress)) {
      release(display);
      escaped = true;
    }
  }
  XFreeEventData(display, &cookie);
  return escaped;
}

}  // namespace helper::x11
