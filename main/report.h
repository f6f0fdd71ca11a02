#pragma once
// The report of a freshly installed version: the installer script starts it with a path in an
// environment variable and waits for that file; the terminal creates it once its window is
// shown and its first page (setup page or server page) has finished loading. A version that
// never gets there is rolled back by the script.
//
// Threads: main thread only.
#include <string>

#include "shell/host/gtk_host.h"

// The report path handed to this run, taken out of the environment so that nothing the terminal
// starts inherits it. Call before any other thread exists. Empty: nobody waits for a report.
std::string takeReportPath();

// Once the host's view is shown and a page has finished loading in it, creates the file at path
// (new, never through a link). Call after the host created its window; nothing for an empty path.
void reportWhenUp(host::GtkHost& host, const std::string& path);
