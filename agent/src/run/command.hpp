#pragma once
// What pipe conversations ask of the service's run loop, and the queue that carries it: the door
// from the thread plane (the pipe's conversations) into the data plane (the run loop's
// coroutines), with the reply channels that carry the answers back. The rule of the two planes
// is written in base/src/async/thread_plane.hpp.
//
// The link pipe's threads send; the run loop alone receives, one command at a time in arrival
// order. Sending never waits. Once the run loop is gone a send fails ("the service is
// stopping"); once every sender is gone the run loop stops listening and goes on with its ticks.

#include <string>
#include <utility>
#include <variant>

#include "base/src/async/reply.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "base/src/error.hpp"

namespace zodazador::run {

// The answer to Remove: whether a binding folder was removed, or why it could not be.
using RemoveReply = Result<bool>;
// The answer to SetOnline: done, or why not.
using SetOnlineReply = Result<void>;

// A binding was just enrolled: serve it (again, when its files changed). No answer.
struct Linked {
  std::string agent_id;
};

// Stop serving a binding and delete its folder.
struct Remove {
  async::ReplySender<RemoveReply> reply;
  std::string agent_id;
};

// Switch the whole service offline (every binding stopped, the `offline` marker written) or back
// online.
struct SetOnline {
  bool online = true;
  async::ReplySender<SetOnlineReply> reply;
};

using ServiceCommand = std::variant<Linked, Remove, SetOnline>;

// The receiving end, for run_loop. Released, it makes every send fail.
using CommandQueue = async::UnboundedQueue<ServiceCommand>;
// A sending end: copy it to each thread; send() never waits and is false once the run loop is
// gone.
using CommandSender = CommandQueue::Sender;

// A new queue and its first sender. When that sender and all its copies are released, the run
// loop hears that no command can come any more.
inline std::pair<CommandQueue, CommandSender> command_queue() { return CommandQueue::channel(); }

}  // namespace zodazador::run
