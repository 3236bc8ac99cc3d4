#pragma once
// Document sessions in the tray: the one-shot picker child stands in for the
// resident picker, the medication dialog and the dose viewer are not in this
// build (the dialog gives nothing, the viewer reports that it cannot open).
// Start after the multi-capture mode (the capture flow's hooks are extended,
// not replaced); stop with the capture children.

namespace qo::app {

void start_document_sessions();
// Ends a picker still open and unhooks the capture key; the session object
// stays for threads still running.
void stop_document_sessions();

} // namespace qo::app
