// qv-sim: runs a program unchanged against an emulated camera module.
//
// Creates a umockdev testbed with the emulated USB device, serves its bulk
// endpoints with the module stand-in (or a byte echo, or nothing), runs
// PROGRAM as a child under the umockdev preload library, waits for it, tears
// everything down and exits with the child's status.
#include "launch.h"
#include "module.h"
#include "preload.h"
#include "usb_device.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace launch = qv::sim::launch;

// This process's environment (with the testbed's variables) and the given
// LD_PRELOAD instead of its own.
std::vector<std::string> child_environment(const std::string &preload)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
			env.emplace_back(*e);
	env.push_back(preload);
	return env;
}

// Stops the stand-in, so that its counters are final, and writes them to
// path as "name value" lines; false when the file cannot be written.
bool write_stats(qv::sim::Module &module, const std::string &path)
{
	module.vanish();
	const qv::sim::Stats s = module.stats();
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	fprintf(f,
	        "video_frames %llu\nbox_payloads %llu\nsecond_box_payloads %llu\nmarkers %llu\n"
	        "answers %llu\ndiscarded_bytes %llu\nwrite_errors %llu\n",
	        static_cast<unsigned long long>(s.indications[QV_IND_VIDEO_FRAME]),
	        static_cast<unsigned long long>(s.indications[QV_IND_BOX_DEVICE]),
	        static_cast<unsigned long long>(s.indications[QV_IND_SECOND_BOX_DEVICE]),
	        static_cast<unsigned long long>(s.indications[QV_IND_MARKER]),
	        static_cast<unsigned long long>(s.answers),
	        static_cast<unsigned long long>(s.discarded_bytes),
	        static_cast<unsigned long long>(s.write_errors));
	return fclose(f) == 0;
}

// "TYPE" or "TYPE:ARG" of --drop-answer=: the stand-in leaves every request
// of message TYPE (and, when given, of arg ARG, a 32-bit value such as -2,
// an upload's closing request) unanswered. False for anything else.
bool parse_drop_answer(const std::string &value, qv::sim::Rule &rule)
{
	const char *s = value.c_str();
	char *end;
	errno = 0;
	const long long type = strtoll(s, &end, 10);
	if (errno || end == s || type < 0 || type > UINT16_MAX || (*end && *end != ':'))
		return false;
	rule = qv::sim::Rule{};
	rule.msg_type = uint16_t(type);
	rule.uses = qv::sim::Rule::kAlways;
	rule.drop = true;
	if (*end == ':') {
		const char *a = end + 1;
		const long long arg = strtoll(a, &end, 10);
		if (errno || end == a || *end || arg < INT32_MIN || arg > UINT32_MAX)
			return false;
		rule.request_arg = uint32_t(arg);
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string usage = launch::usage(
	    "qv-sim", "Runs PROGRAM against an emulated camera module (USB 040e:f63b).\n",
	    "  --driver=NAME  a kernel driver NAME is bound to the interface\n"
	    "  --stats=FILE   once PROGRAM has ended, the stand-in stops and writes what it\n"
	    "                 sent to FILE, a \"name count\" line each (video_frames, ...)\n"
	    "  --drop-answer=TYPE[:ARG]\n"
	    "                 the stand-in answers no request of message TYPE (of arg\n"
	    "                 ARG only, e.g. 57:-2 the firmware upload's closing request);\n"
	    "                 may be repeated\n");
	qv::sim::DeviceConfig config;
	std::string stats_file;
	std::vector<qv::sim::Rule> dropped_answers;
	auto parsed = launch::parse(argc, argv, "qv-sim", usage, [&](const std::string &a) {
		if (a.rfind("--driver=", 0) == 0) {
			config.kernel_driver = a.substr(9);
			return launch::Option::taken;
		}
		if (a.rfind("--stats=", 0) == 0) {
			stats_file = a.substr(8);
			return stats_file.empty() ? launch::Option::bad_value
			                          : launch::Option::taken;
		}
		if (a.rfind("--drop-answer=", 0) == 0) {
			qv::sim::Rule rule;
			if (!parse_drop_answer(a.substr(14), rule))
				return launch::Option::bad_value;
			dropped_answers.push_back(rule);
			return launch::Option::taken;
		}
		return launch::Option::unknown;
	});
	if (const int *status = std::get_if<int>(&parsed))
		return *status;
	const auto &command = std::get<launch::Command>(parsed);

	if (std::string why; !qv::sim::preload_loadable(&why)) {
		fprintf(
		    stderr,
		    "qv-sim: cannot load %s, which runs PROGRAM against the emulated device: %s\n"
		    "qv-sim: it comes with the Debian package %s (apt-get install %s)\n",
		    qv::sim::kPreloadLibrary, why.c_str(), qv::sim::kPreloadPackage,
		    qv::sim::kPreloadPackage);
		return 1;
	}

	// Prepare the child's preload before there are threads to fork from.
	const char *old_preload = getenv("LD_PRELOAD");
	const std::string preload = "LD_PRELOAD=" + qv::sim::preload_env(old_preload);

	launch::catch_signals();
	qv::sim::Testbed testbed;
	auto device = std::make_unique<qv::sim::UsbDevice>(config);
	auto server = std::make_unique<launch::Server>(command.peer, device->io());
	if (server->module())
		for (const qv::sim::Rule &rule : dropped_answers)
			server->module()->add_rule(rule);
	std::vector<std::string> env = child_environment(preload);
	std::vector<char *> envp;
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int status = launch::run_child("qv-sim", command.program, envp.data());
	if (!stats_file.empty() && server->module() &&
	    !write_stats(*server->module(), stats_file)) {
		fprintf(stderr, "qv-sim: cannot write %s: %s\n", stats_file.c_str(),
		        strerror(errno));
		if (status == 0)
			status = 1;
	}
	// Tear down in order: the peer stops serving, the device leaves, the
	// testbed removes its directory.
	server.reset();
	device.reset();
	return status;
}
