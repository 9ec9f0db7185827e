#!/usr/bin/python3
"""Looks at the test display for the desktop tests.

  screenshot FILE   saves the whole screen as a PNG
  dialogs           prints, as JSON, the text of every label in each open
                    dialog of tovik-companion, read over the accessibility bus
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gdk  # noqa: E402


def screenshot(file):
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    pixbuf.savev(file, "png", [], [])


def labels(node, out):
    if node is None:
        return
    if node.get_role() == Atspi.Role.LABEL:
        out.append(node.get_name())
    for i in range(node.get_child_count()):
        labels(node.get_child_at_index(i), out)


def dialogs():
    found = []
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None or app.get_name() != "tovik-companion":
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            if window is None:
                continue
            texts = []
            labels(window, texts)
            if texts:
                found.append(texts)
    print(json.dumps(found, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "screenshot":
        screenshot(sys.argv[2])
    elif sys.argv[1] == "dialogs":
        dialogs()
    else:
        sys.exit("unknown command " + sys.argv[1])
