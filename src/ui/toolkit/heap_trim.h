#pragma once

class QApplication;

namespace qo::ui {

// For a resident window process: hands the heap's free pages back to the
// system once it goes quiet, after start-up and after any of its windows
// hides. What building and showing a window freed (layout and style
// scratch, painted images, a request's buffers) otherwise stays private
// memory of the process for as long as it waits hidden.
void trim_heap_when_idle(QApplication& app);

} // namespace qo::ui
