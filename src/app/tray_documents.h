#pragma once
// Document sessions in the tray: the resident picker, the medication dialog
// (not in this build: it gives nothing) and the kept-ready dose viewer.
// Start after the multi-capture mode; stop with the capture children. While
// the sessions are installed, the capture key adds a page to an open
// collection.

namespace qo::app {

void start_document_sessions();
// Ends a picker still open and takes the sessions off the capture key; the
// session object stays for threads still running.
void stop_document_sessions();

} // namespace qo::app
