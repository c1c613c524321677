"""Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message."""
import sys

from Xlib import X, display, protocol

d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1], 0))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=0)
# A round trip, not just a flush: a server that sees the connection hang up before it has read the
# request drops it.
d.sync()
d.close()
