#pragma once
// What a forked child keeps of the descriptors it inherited. A fork copies
// every descriptor of its parent, the ends of the channels and control
// sockets of the parent's other children and their pidfds among them; a
// child that kept them would keep their peers from ever seeing them close,
// and a closed channel is how a waiting worker learns that its service is
// gone. So each child of the analysis server closes what it inherited except
// its own, the standard ones, those that every child's work needs (their
// makers register them here) and files named in the file system, which a
// logger the child's work writes through may hold (the service's own log
// files aside: its log listener writes them, and children log through its
// queue).
#include <vector>

namespace orv::core {

// Registers `fd`, made by this process and used by its children too (the log
// queue's sending end, the shared state's signals), as one every child keeps. Safe
// to read in a child forked while another thread registers.
void keep_in_children(int fd);
// Undoes keep_in_children(fd), just before `fd` is closed: its number may be
// reused by a descriptor children must not keep.
void forget_in_children(int fd);

// In a child just forked, after the interpreter's after-fork handling (whose
// objects close what they hold first): closes every descriptor but 0 to 2,
// those registered with keep_in_children, `own`, and those of files with a
// name in the file system outside the log directory (the log_dir setting).
// What goes are the sockets, pipes, anonymous memory files, pidfds and other
// anonymous descriptors the parent held, and its log files.
void close_inherited_descriptors(std::vector<int> own);

}  // namespace orv::core
