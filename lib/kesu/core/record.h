// Records: a global registry mapping a name to one published object.
//
// A service publishes its object under its name; any thread opens the name
// and gets the pointer, waiting without limit until it is published. Start-up
// order therefore needs no coordination. Names are kept by pointer and
// compared by content: they must live as long as the system (string
// constants). A published record is never removed.
//
// Thread context only (the registry lock and the wait are blocking).
#pragma once

// Creates the registry; kesu_init calls it before the scheduler starts.
void kesu_record_init();
// Publishes `data` under `name`. A second publication of a name is a check
// failure. Never blocks for long.
void kesu_record_create(const char* name, void* data);
// Returns the object published under `name`, waiting until it is published.
void* kesu_record_open(const char* name);
// Gives back one open. The name must be known (opened or created).
void kesu_record_close(const char* name);
