// What the device API learns from the protocol layer beyond the exported
// interface. Nothing here is exported.
#pragma once

#include "qv.h"

#include <cstdint>

namespace qv {

// The reader's stage: headers, and the search for one, are read into it in
// blocks of at most this many bytes.
constexpr uint32_t kStageBytes = 64u << 10;

// Receive buffers that a link provides for the reader: a stage of kStageBytes
// and a payload buffer of SPP_MAX_DATA bytes. The endpoint allocates a null one
// itself; the link's must outlive the endpoint.
struct RxBuffers {
	uint8_t *stage = nullptr;
	uint8_t *payload = nullptr;
};

// qv_spp_init with both receive buffers given (or null).
qv_spp *spp_init(const qv_spp_io *io, RxBuffers buffers);

// Where the packet being dispatched stands in its message: more packets of
// the message follow it, and it continues the message of the packet
// dispatched before it (same kind and type, that one flagged "more", no
// failed read or discarded bytes in between). after_break: bytes were lost
// (a failed read, or bytes discarded) since the packet before it, so it may
// be the rest of a message whose start was lost. The first packet of an
// endpoint always starts a message.
struct PacketPlace {
	bool more;
	bool continues;
	bool after_break;
};

// The place of the packet that the calling reader thread is dispatching.
// Valid only inside a request or indication callback.
PacketPlace dispatched_packet_place();

// True on the reader thread of spp.
bool on_reader_thread_of(const qv_spp *spp);

using link_lost_fn = void (*)(void *ctx, int code);

// Called once per endpoint, on its reader thread, when its reads keep failing,
// with the code of the first failed read. Replacing it follows the rules of
// the other callbacks.
void register_link_lost(qv_spp *spp, link_lost_fn fn, void *ctx);

} // namespace qv
