#pragma once
// The report of a freshly installed version: the installer script starts it with a path in an
// environment variable and waits for that file. The terminal creates it when it has started: its
// window is shown, its first document (setup page or server page) has committed, and it has
// stayed up for a while after that. Pictures, fonts and scripts that never finish do not matter.
// A person who quits after the window was shown has seen it start, so the report is made at the
// quit too. A version that never gets there (or crashes first) is rolled back by the script.
//
// Threads: main thread only.
#include <string>

#include "shell/host/gtk_host.h"

// The report path handed to this run, taken out of the environment so that nothing the terminal
// starts inherits it. Call before any other thread exists. Empty: nobody waits for a report.
std::string takeReportPath();

// Creates the file at path (new, never through a link) upSeconds after the host's view is shown
// with a committed document, or at the application's shutdown once the view was shown. Call
// after the host created its window; nothing for an empty path.
void reportWhenUp(host::GtkHost& host, const std::string& path, int upSeconds);
