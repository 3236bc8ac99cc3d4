#pragma once
// The tray's actions as the hotkeys, the tray menu and the command inbox
// call them, and the tray state the menu's conditions read. Each action
// returns at once: slow work runs on a thread of its own.
//
// The capture, multi-capture, document and window flows plug in here as they
// are built; until then their actions log that they are not available and do
// nothing, and the state they own reads as idle.

#include "core/hotkeys/global_hotkeys.h"

#include <QString>

namespace qo::app {

// Whether the feature behind a hotkey action is in this build. A hotkey
// whose feature is missing is neither grabbed from other programs nor
// announced; the change that builds the feature flips its row in
// tray_actions.cpp.
bool hotkey_feature_built(hotkeys::HotkeyAction action);

// A single region capture (the capture hotkey, "화면 추가").
void trigger_capture_async();
// Starts multi-capture, or ends the batch and sends it.
void toggle_multi_mode();
// Opens the document picker, or finishes the open document session.
void trigger_document_picker_async();
// Opens the extraction history window.
void trigger_history_async();
// The dictation hotkey: shows the dictation window and starts or stops a recording.
void trigger_speech_async();
// Shows the dictation window (home tile, guide button, hub action).
void open_speech_window();
// Asks a running dictation window to show the current hotkey.
void refresh_speech_hotkey();
// Tray quit: the dictation window closes; no new one starts.
void close_speech_window();
// Drops the last buffered multi-capture image / every buffered image.
void remove_last_capture();
void clear_capture_buffer();
// Cancels the open document session.
void cancel_document_capture_session();

// Tray state for the menu's conditions and the icon.
bool multi_mode_active();
int capture_buffer_size();
bool document_session_active();
// A work job is failed, unknown or waiting for input.
bool failed_jobs_waiting();
// The version of an update ready to install, else empty.
QString ready_update_version();

} // namespace qo::app
