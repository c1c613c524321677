#include "x11/input_lock_xi2.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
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

bool bit_set(const char* bits, int index) { return (static_cast<unsigned char>(bits[index / 8]) >> (index % 8)) & 1; }

// What one XTest device holds down, through the first version of the extension: the second has no query for a
// device's keys.
void add_held(Display* display, int device, std::vector<XAction>& keys, std::vector<XAction>& buttons) {
  XDevice* opened = XOpenDevice(display, static_cast<XID>(device));
  if (!opened) return;
  if (XDeviceState* state = XQueryDeviceState(display, opened)) {
    const XInputClass* each = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (each->c_class == KeyClass) {
        const auto* k = reinterpret_cast<const XKeyState*>(each);
        for (int code = 8; code < 256; ++code) {
          if (bit_set(k->keys, code)) keys.push_back({XAction::Kind::Key, code, 0, false});
        }
      } else if (each->c_class == ButtonClass) {
        const auto* b = reinterpret_cast<const XButtonState*>(each);
        for (int button = 1; button < std::min<int>(b->num_buttons + 1, 256); ++button) {
          if (bit_set(b->buttons, button)) buttons.push_back({XAction::Kind::Button, button, 0, false});
        }
      }
      each = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(each) + each->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(display, opened);
}

}  // namespace

std::vector<XAction> xtest_held_inputs(Display* display) {
  std::vector<XAction> keys, buttons;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return keys;
  for (int i = 0; i < count; ++i) {
    const auto& d = devices[i];
    const bool slave = d.use == XISlavePointer || d.use == XISlaveKeyboard;
    if (slave && is_xtest_device(display, d)) add_held(display, d.deviceid, keys, buttons);
  }
  XIFreeDeviceInfo(devices);
  keys.insert(keys.end(), buttons.begin(), buttons.end());
  return keys;
}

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
