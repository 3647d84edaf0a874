"""The installed init script and its supervisor, in a temporary root, under
dash, BusyBox sh (with a PATH of BusyBox applets only, as on the device)
and posh: a module a topic, the harness in harness.py, the fixtures in
conftest.py."""
