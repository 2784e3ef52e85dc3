// What the launchers qv-sim and qv-gadget share: the command line's common
// part, the peers that serve a device-side transport, and running the
// program as a child with the launchers' exit rules.
#pragma once

#include "qv.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace qv::sim {

class Module;

namespace launch {

enum class Peer { module, echo, none };

struct Command {
	Peer peer = Peer::module;
	char **program = nullptr; // PROGRAM and its ARGS, null-terminated
};

// A launcher's own options: taken, not one of its options, or one of them
// with a value it refuses.
enum class Option { taken, unknown, bad_value };
using OptionParser = std::function<Option(const std::string &arg)>;

// "usage: NAME [options] [--] PROGRAM [ARGS...]", the description, the
// options (--peer, then own_options, then --help) and the exit rules.
std::string usage(const char *name, const char *description, const char *own_options);

// Reads --peer=, -h/--help, -- and the launcher's own options up to PROGRAM.
// Returns the command, or the status to exit with: 0 after the help was
// printed, 2 after a usage error was reported.
std::variant<Command, int> parse(int argc, char **argv, const char *name,
                                 const std::string &usage_text, const OptionParser &own);

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end the launcher:
// they are kept for run_child, so that the launcher still tears down what it
// made. Call it before making anything that must be removed.
void catch_signals();

// Runs program as a child (envp null: this process's environment) and waits
// for it, forwarding those signals to it. Returns the launcher's exit status:
// the child's, 128+N when it died of signal N (or N came before the child
// could be started, which then is not run), 127 when it could not be run, 1
// when no child could be made.
int run_child(const char *name, char **program, char **envp = nullptr);

// Sends back whatever the host writes, until destroyed.
class EchoPeer
{
public:
	explicit EchoPeer(const qv_spp_io &io);
	~EchoPeer();
	EchoPeer(const EchoPeer &) = delete;
	EchoPeer &operator=(const EchoPeer &) = delete;

private:
	void run();

	const qv_spp_io io_;
	std::atomic<bool> stop_{ false };
	std::thread thread_;
};

// Serves a device-side transport with the chosen peer until destroyed.
class Server
{
public:
	Server(Peer peer, const qv_spp_io &io);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;
	Module *module() const { return module_.get(); } // null unless Peer::module

private:
	std::unique_ptr<Module> module_;
	std::unique_ptr<EchoPeer> echo_;
};

} // namespace launch
} // namespace qv::sim
