#!/usr/bin/python3
"""A minimal StatusNotifier host for the desktop tests.

Owns org.kde.StatusNotifierWatcher on the session bus, accepts item
registrations and answers commands read from standard input, one per line:

  props          the registered item's properties and its icon's green pixels
  layout         the item's menu over com.canonical.dbusmenu (GetLayout)
  click LABEL    sends a "clicked" Event to the first menu item with that label

Every output line is a keyword and a JSON value: "ready {...}" once the name
is owned, "registered {...}" when an item registers, and the command's word
followed by its answer, {"error": ...} when it failed. The host ends when
standard input closes.
"""

import json
import os
import sys

import dbus
import dbus.service
import gi
from dbus.mainloop.glib import DBusGMainLoop

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"

GREEN = (0x3C, 0xC8, 0x73, 0xFF)
GREY = (0x1E, 0x1E, 0x1E, 0xFF)


def say(keyword, value):
    sys.stdout.write(keyword + " " + json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass either their bus name or their object path.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append((str(name), str(path)))
        self.StatusNotifierItemRegistered(name + path)
        say("registered", {"service": str(name), "path": str(path)})

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def plain(value):
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def green_runs(pixbuf):
    """Row -> [[first, last], ...] of pure green pixels; also counts stray colours."""
    width, height = pixbuf.get_width(), pixbuf.get_height()
    channels, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    runs, stray = {}, 0
    for y in range(height):
        row = []
        for x in range(width):
            at = y * stride + x * channels
            px = tuple(data[at:at + channels]) + ((0xFF,) if channels == 3 else ())
            if px == GREEN:
                if row and row[-1][1] == x - 1:
                    row[-1][1] = x
                else:
                    row.append([x, x])
            elif px != GREY:
                stray += 1
        if row:
            runs[str(y)] = row
    return runs, stray


class Host:
    def __init__(self, bus, watcher):
        self.bus = bus
        self.watcher = watcher

    def item(self):
        if not self.watcher.items:
            raise RuntimeError("no item registered")
        name, path = self.watcher.items[-1]
        return self.bus.get_object(name, path), name

    def props(self):
        obj, _ = self.item()
        values = plain(obj.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))
        icon = {}
        theme, name = values.get("IconThemePath", ""), values.get("IconName", "")
        file = os.path.join(theme, name + ".png") if theme and name and not os.path.isabs(name) else name
        if file and os.path.isfile(file):
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(file)
            runs, stray = green_runs(pixbuf)
            icon = {"file": file, "width": pixbuf.get_width(), "height": pixbuf.get_height(),
                    "alpha": bool(pixbuf.get_has_alpha()), "green": runs, "stray": stray}
        say("props", {"properties": values, "icon": icon})

    def menu(self):
        obj, name = self.item()
        path = obj.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(name, path)

    def tree(self):
        def convert(node):
            item_id, props, children = node
            out = {"id": int(item_id)}
            out.update(plain(props))
            out["children"] = [convert(c) for c in children]
            return out

        _, layout = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=DBUSMENU)
        return convert(layout)

    def layout(self):
        say("layout", self.tree())

    def click(self, label):
        def find(node):
            if node.get("label") == label:
                return node
            for child in node["children"]:
                hit = find(child)
                if hit:
                    return hit
            return None

        # The menu may be rebuilt between reading it and clicking: item ids
        # then go stale, and the click is tried again on the new menu.
        for attempt in range(20):
            hit = find(self.tree())
            if not hit:
                say("click", {"error": "no item labelled " + label})
                return
            try:
                self.menu().Event(dbus.Int32(hit["id"]), "clicked", dbus.Int32(0, variant_level=1),
                                  dbus.UInt32(0), dbus_interface=DBUSMENU)
            except dbus.DBusException as e:
                if "does not refer to a menu item" not in str(e) or attempt == 19:
                    raise
                continue
            say("click", {"id": hit["id"], "label": label})
            return

    def command(self, line):
        word, _, rest = line.partition(" ")
        try:
            if word == "props":
                self.props()
            elif word == "layout":
                self.layout()
            elif word == "click":
                self.click(rest)
            else:
                say(word, {"error": "unknown command"})
        except Exception as e:  # the test reads the failure as an answer
            say(word, {"error": str(e)})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    host = Host(bus, watcher)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        host.command(line.rstrip("\n"))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say("ready", {"name": WATCHER})
    loop.run()


if __name__ == "__main__":
    main()
