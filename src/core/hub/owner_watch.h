#pragma once
// The child side of an owner pipe: the tray starts a window child with the
// read end of an anonymous pipe and keeps the write end open, unwritten, for
// the child's lifetime. End of file on that pipe means the tray is gone
// (however it ended), with no process-id polling and no confusion with a
// reused id.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qo::hub_ipc {

class OwnerWatch {
public:
    // Starts the watcher thread "RenalViewerOwner" on an inherited readable descriptor.
    explicit OwnerWatch(int fd);
    // Does not join: the watcher may still be waiting for its owner.
    ~OwnerWatch();
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;

    // Set once the owner pipe reached end of file.
    bool lost() const;
    // Waits up to timeoutMs for lost(); returns lost().
    bool wait_lost(int timeoutMs) const;
    // The child calls this once its own orderly shutdown is done; a child
    // that has not within 2 s of the loss is ended at once with status 0.
    void set_finished();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qo::hub_ipc
