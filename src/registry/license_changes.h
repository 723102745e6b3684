// Who hears that the identity table has changed. The registry says when it
// changed (a UID exchange, an import, a delete); what follows (the console
// sends its UID-manager pages the new list) is the business of the listener
// the daemon wires. Main thread only.
#pragma once

#include <functional>

// Puts `listener` in place of the previous one; an empty one silences the
// notice. Set at start-up.
void set_license_change_listener(std::function<void()> listener);

// Tells the listener that records of licensetb were written or deleted. Called
// after the change is committed, on the main thread.
void license_table_changed();
