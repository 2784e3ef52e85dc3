/*
 * qv.h - host-side interface to the QV camera module over USB.
 *
 * One public header for libqv. It compiles as C99 and as C++.
 *
 * Layers, bottom up:
 *   - the USB link (qv_usb_*): finds the module (040e:f63b), claims its
 *     vendor-specific interface and moves bytes over its bulk endpoints;
 *   - the packet protocol (qv_spp_*): 16-byte headers, a reader thread per
 *     endpoint, one awaited response at a time, callbacks for requests and
 *     indications;
 *   - the device API (qv_*): the library's single connection to the module,
 *     its commands, file upload, frame retrieval and event callbacks.
 *
 * Conventions: every operation returns an int, 0 (or a byte count) on
 * success and a negative value on failure; -1 is the library's own failure
 * value, other negative values come unchanged from libusb or the transport.
 * qv_last_error gives the reason of a thread's last failure, qv_strerror a
 * name for a code. Progress and failure lines are printed on standard
 * output, or handed to the hook set with qv_set_log_cb.
 *
 * Threads: application threads call the functions below. Each endpoint has
 * one reader thread; it runs every callback, one at a time, in arrival
 * order. See "Callback rules" below. Each function says on which thread it
 * may run, whether and how long it blocks, what it returns and who owns
 * what it is given or gives back.
 */
#ifndef QV_H
#define QV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the library's exported names; everything else is hidden. */
#if defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

/* ------------------------------------------------------------------------
 * Wire format
 * --------------------------------------------------------------------- */

#define SPP_MAGIC 0xD1u
#define SPP_MAX_DATA 0x200000u /* largest payload of one packet */
#define SPP_HEADER_SIZE 16
#define SPP_READ_TIMEOUT_MS 1000 /* reader thread, per read */

/* Packet kinds (bits 6-7 of byte 1). */
#define SPP_KIND_REQ 0
#define SPP_KIND_RSP 1
#define SPP_KIND_IND 2
#define SPP_KIND_ACK 3

/* Byte 1 of the header: bit 0 "more", bits 1-5 reserved, bits 6-7 kind. */
#define SPP_FLAG_MORE 0x01u
#define SPP_FLAG_RESERVED 0x3Eu
#define SPP_FLAG_KIND_SHIFT 6

/*
 * The 16-byte packet header, little-endian, no gaps. A header is valid when
 * magic is SPP_MAGIC and its eight 16-bit words sum to 0 modulo 65536.
 */
typedef struct spp_header {
	uint8_t magic;
	uint8_t flags; /* more | reserved | kind, see SPP_FLAG_* */
	uint16_t checksum;
	uint16_t reserved;
	uint16_t msg_type;
	uint32_t data_size; /* payload bytes of this packet, <= SPP_MAX_DATA */
	uint32_t arg;
} spp_header;

/* ------------------------------------------------------------------------
 * Packet protocol
 * --------------------------------------------------------------------- */

/*
 * A transport function: moves at most len bytes between the peer and buf and
 * returns the count moved (never more than len), 0 when timeout_ms passed
 * with nothing moved, or a negative error code. timeout_ms 0 means no limit.
 * A write function never modifies buf. The reader thread is the only caller
 * of read_fn; write_fn is called by one sender at a time.
 */
typedef int (*qv_spp_io_fn)(void *ctx, uint8_t *buf, int len, int timeout_ms);

/* The transport record; qv_spp_init copies it. */
typedef struct qv_spp_io {
	qv_spp_io_fn read_fn;  /* required */
	qv_spp_io_fn write_fn; /* required */
	void *read_ctx;
	void *write_ctx;
} qv_spp_io;

/*
 * Request and indication callback, called on the endpoint's reader thread
 * once per packet. data points into the endpoint's receive buffer and is
 * valid only until the callback returns; it is never null.
 */
typedef void (*qv_spp_cb)(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data,
                          uint32_t data_size);

/*
 * The caller's response record. Set buf and capacity, zero the rest. After a
 * successful request the payload is at buf[0..filled), total is the full
 * payload length (total > capacity: cut short; a response of UINT32_MAX
 * bytes or more gives UINT32_MAX) and arg the response's arg.
 * The record and buf stay the caller's; the endpoint uses them only while
 * qv_spp_send_req runs. A response packet that fits the room left in buf is
 * read straight into it; one that does not is copied, cut at capacity. Bytes
 * past filled are unspecified after a failed request.
 */
typedef struct qv_spp_rsp {
	uint8_t *buf;
	uint32_t capacity;
	uint32_t total;
	uint32_t filled;
	uint32_t arg;
} qv_spp_rsp;

typedef struct qv_spp qv_spp; /* opaque endpoint */

/**
 * qv_spp_init - create an endpoint over a transport and start its reader
 * \param io the transport; copied, so it may go once the call returns
 * \param rx_buf null: the endpoint allocates and later frees a SPP_MAX_DATA
 *        buffer; otherwise the caller's buffer of at least SPP_MAX_DATA bytes,
 *        which stays the caller's and must outlive the endpoint
 * \context any thread; does not block. The reader thread starts with every
 *          signal blocked but SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and
 *          SIGSYS, so the application's signal handlers never run on it.
 * \return the endpoint, owned by the caller until qv_spp_uninit
 * \retval NULL io or one of its functions is null, or memory, the semaphore or
 *         the thread cannot be had
 */
QV_API qv_spp *qv_spp_init(const qv_spp_io *io, uint8_t *rx_buf);

/**
 * qv_spp_uninit - stop and join the reader thread, then free the endpoint
 * \context any thread but the endpoint's reader, after every send on the
 *          endpoint has returned. Blocks until the reader has left its loop:
 *          about one read time-out (SPP_READ_TIMEOUT_MS), plus the time of a
 *          callback that is running. On the endpoint's own reader thread (from
 *          a callback) it does nothing, since the join could never end.
 * Null is ignored.
 */
QV_API void qv_spp_uninit(qv_spp *spp);

/**
 * qv_spp_register_req_cb, qv_spp_register_ind_cb - replace the request /
 * indication callback
 * \param cb the new callback; null removes it (packets are then reported as
 *        having no callback and dropped)
 * \param ctx handed to cb; stays the caller's
 * \context any thread. (cb, ctx) is replaced as one pair. On a thread other
 *          than the reader, the call blocks while a call of the old pair is
 *          running and returns once it has returned: from then on the old
 *          callback is not running and will not run again, so its ctx may be
 *          freed. Do not hold a lock that the callback takes while you
 *          register: the registration waits for the callback, which waits for
 *          the lock. On the reader thread (inside any callback) it takes effect
 *          at once and does not block.
 */
QV_API void qv_spp_register_req_cb(qv_spp *spp, qv_spp_cb cb, void *ctx);
QV_API void qv_spp_register_ind_cb(qv_spp *spp, qv_spp_cb cb, void *ctx);

/**
 * qv_spp_send_req, qv_spp_send_rsp, qv_spp_send_ind - send a message
 * \param data the payload, data_size bytes; may be null only when data_size
 *        is 0. Read while the call runs; stays the caller's.
 * \param timeout_ms one deadline for the whole message and, for a request
 *        with rsp, its response; 0 or less: none
 * \param rsp (requests only) the record that receives the response; null
 *        sends without waiting
 * \context any thread. Senders of one endpoint take turns: the call first
 *          waits for earlier senders (under the same deadline). It blocks
 *          until every packet (at most SPP_MAX_DATA payload bytes each) is
 *          written and, with rsp, until the whole response has arrived, the
 *          deadline passes or the reads keep failing. A request with rsp made
 *          on the endpoint's own reader thread fails at once, sending nothing:
 *          the reader cannot read its response while it waits for it.
 * \retval 0 sent (and, with rsp, answered)
 * \retval -1 a write moved nothing, the deadline passed (also while waiting
 *         for earlier senders, which sends nothing) or the response did
 *         not come (the line "qv_spp(N): send req T timeout ret=-1" reports an
 *         awaited response that did not come); also a null endpoint, null data
 *         with a size, or rsp with a null buf and a capacity, which send
 *         nothing
 * \retval <-1 the transport's own error code, from a write or from the reads
 *         that ended the wait
 * qv_last_error tells the cases apart.
 */
QV_API int qv_spp_send_req(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms, qv_spp_rsp *rsp);
QV_API int qv_spp_send_rsp(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms);
QV_API int qv_spp_send_ind(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms);

/* ------------------------------------------------------------------------
 * USB link
 *
 * Called by qv_init and qv_uninit; an application normally calls none of
 * these itself. One connection per process.
 * --------------------------------------------------------------------- */

#define QV_USB_VENDOR_ID 0x040E
#define QV_USB_PRODUCT_ID 0xF63B
#define QV_USB_INTERFACE_CLASS 0xFF

struct libusb_device_handle;

/* The open module; null while closed. Owned by the library, read-only for
 * applications. */
QV_API extern struct libusb_device_handle *g_dev_handle;
QV_API extern uint8_t g_endpoint_in;   /* bulk IN address, 0x81 at load */
QV_API extern uint8_t g_endpoint_out;  /* bulk OUT address, 0x01 at load */
QV_API extern uint8_t g_interface_num; /* claimed interface, 0 at load */

/**
 * qv_usb_init - open the module and claim its vendor-specific interface
 * \context one thread, while no reader thread runs; blocks for the USB
 *          enumeration calls (milliseconds)
 * \retval 0 open; \retval -1 libusb, the device or the interface failed (the
 *         library is closed again)
 */
QV_API int qv_usb_init(void);
/**
 * qv_usb_uninit - release the interface, close the handle and libusb
 * \context the thread that called qv_usb_init, after the reader has stopped
 * \retval 0 released; \retval -1 the release failed or nothing was open
 */
QV_API int qv_usb_uninit(void);
/**
 * qv_usb_read, qv_usb_write - one bulk transfer each; ctx is ignored
 * \context reads on the reader thread only, writes one at a time; each blocks
 *          up to timeout_ms (0: no limit)
 * \return the bytes moved (a read that timed out returns those that did
 *         move); 0 when nothing moved in time; else libusb's negative code
 */
QV_API int qv_usb_read(void *ctx, uint8_t *buf, int len, int timeout_ms);
QV_API int qv_usb_write(void *ctx, uint8_t *buf, int len, int timeout_ms);

/* ------------------------------------------------------------------------
 * Device API
 * --------------------------------------------------------------------- */

#define QV_REQ_TIMEOUT_MS 20000

/* Message types the library sends (REQ packets). */
#define QV_MSG_CAMERA 0
#define QV_MSG_CAMERA_VIDEO 2
#define QV_MSG_PING 50
#define QV_MSG_VERSION 51
#define QV_MSG_SET_CAMERA_CONFIG 52
#define QV_MSG_GET_CAMERA_CONFIG 53
#define QV_MSG_UPDATE_MODEL 56
#define QV_MSG_UPDATE_FIRMWARE 57
#define QV_MSG_GET_FRAME 58
#define QV_MSG_UPDATE_MODEL_2 60
#define QV_MSG_SET_BLOB_PARMS 61
#define QV_MSG_FIRST_BOX_IMAGE 62
#define QV_MSG_HARDWARE_TEST 65
#define QV_MSG_SET_BLOB_MEAN_STD 66

/* Indication types the module sends (IND packets). */
#define QV_IND_VIDEO_FRAME 1
#define QV_IND_BOX_DEVICE 2
#define QV_IND_SECOND_BOX_DEVICE 3
#define QV_IND_MARKER 4

/* Upload requests' arg: announcement and closing request. */
#define QV_UPLOAD_ARG_START (-1)
#define QV_UPLOAD_ARG_END (-2)
/* arg of the second frame request, the one for the frame's bytes. */
#define QV_FRAME_DATA_ARG 0xFFFF

/* Size of one entry of blob parameters, mean/std values and boxes. */
#define QV_ENTRY_SIZE 16

typedef struct qv_camera_config {
	int32_t width;
	int32_t height;
	int32_t fps;
	int32_t id;
} qv_camera_config;

typedef struct qv_hw_test {
	int32_t flash_st;
	int32_t i2c_st;
	int32_t sensor_st;
} qv_hw_test;

typedef struct qv_version_info {
	int32_t version;  /* the value printed as the result */
	int32_t extra[2]; /* the module's, carried unread */
} qv_version_info;

/* The frame description the module answers to the first frame request. */
typedef struct qv_frame_info {
	int32_t width;
	int32_t height;
	int32_t stride;
	int32_t size;
	int32_t extra;
} qv_frame_info;

/*
 * A frame. From qv_get_frame, data is the caller's until qv_release_frame.
 * In a video-frame callback, the record and data are the library's and valid
 * only during the call; extra is 0 there.
 */
typedef struct qv_frame {
	int32_t width;
	int32_t height;
	int32_t stride;
	int32_t size;
	int32_t extra;
	uint8_t *data;
} qv_frame;

/**
 * qv_init - connect to the module: open the USB link, create the endpoint
 * and its reader thread
 * \context any one thread at a time with qv_uninit; blocks for the USB
 *          enumeration (milliseconds)
 * \retval 0 connected, also when already connected (then nothing is done)
 * \retval <0 the negative result of qv_usb_init (no module, or it cannot be
 *         claimed); -1 when the endpoint cannot be created
 */
QV_API int qv_init(void);
/**
 * qv_uninit - disconnect: stop the reader thread, then close the USB link
 * \context the connecting thread, never a callback. Over USB it returns
 *          within about 100 ms (the reader's pending read is cancelled), or
 *          100 ms after a callback that is running returns.
 * \return the result of qv_usb_uninit: 0, or -1 (nothing open, or the
 *         release failed)
 * \retval -1 called on the reader thread (from a callback): nothing is done
 *         and the connection keeps running
 */
QV_API int qv_uninit(void);

/*
 * Commands. Each needs a connection: called while disconnected they send
 * nothing and fail with -1. Each blocks until the module's answer has come,
 * for up to QV_REQ_TIMEOUT_MS (20 s), plus the wait for another thread's
 * command in flight: commands of several threads take turns.
 * qv_send_first_box_image only sends. Any thread may call them; a command
 * that waits for an answer fails at once on the reader thread (from a
 * callback), sending nothing, with the line "qv_spp(N): send req T timeout
 * ret=-1" and the command's own failure line.
 *
 * Results, for every command: 0 success; -1 no connection, no answer in time,
 * an answer of the wrong size, a null record or data, or a libusb I/O error;
 * another negative value is libusb's code of a failed transfer. Records
 * passed in are the caller's and are read or written only during the call.
 */
QV_API int qv_start_camera(void);
QV_API int qv_stop_camera(void); /* also stops the video */
QV_API int qv_start_camera_video(void);
QV_API int qv_ping(void);
/* Fills *info; prints "Receive successfully ! and result = N". */
QV_API int qv_version(qv_version_info *info);
QV_API int qv_set_camera_config(const qv_camera_config *config);
/* Fills *config and prints it. */
QV_API int qv_get_camera_config(qv_camera_config *config);
/* Fills *result and prints it. */
QV_API int qv_hardware_test(qv_hw_test *result);
/* count entries of QV_ENTRY_SIZE bytes each at entries (null only with
 * count 0); a negative count, or one whose byte length does not fit an int,
 * fails with -1 and sends nothing. */
QV_API int qv_set_blob_parms(int count, const void *entries);
QV_API int qv_set_blob_mean_std(int count, const void *entries);
QV_API int qv_send_first_box_image(int count, const void *entries);

/**
 * qv_update_model, qv_update_model_2, qv_update_firmware - upload a file
 * \param path a regular file of at most 4 GiB - 1 bytes; read during the call
 * \context any thread but the reader; one upload runs at a time, a second
 *          caller waits for the first. Blocks for the whole upload: the
 *          announcement and each 2 MiB chunk have QV_REQ_TIMEOUT_MS each; the
 *          closing request, which waits while the module stores the file, has
 *          no deadline and returns only with the module's verdict or a failed
 *          link.
 * \retval 0 the module accepted the file
 * \retval >0 the module's verdict (it refused the announcement or the file)
 * \retval -1 path null, missing or not a regular file ("can not find file",
 *         "can not upload file"), a read error, a file whose size changed
 *         during the upload (it ends without the closing request), no
 *         connection, or no answer
 * \retval <-1 libusb's code of a failed transfer
 */
QV_API int qv_update_model(const char *path);
QV_API int qv_update_model_2(const char *path);
QV_API int qv_update_firmware(const char *path);

/* The largest frame the library takes, fetched or gathered from video
 * packets: 64 MiB, more than a 4K frame in any of the module's formats. */
#define QV_FRAME_SIZE_MAX (64u << 20)

/**
 * qv_get_frame - fetch one frame in two requests
 * \param f receives the frame; unchanged on failure
 * \context like the commands; blocks for two answers of up to
 *          QV_REQ_TIMEOUT_MS each
 * \retval 0 f holds the frame; f->data is the caller's, give it back with
 *         qv_release_frame
 * \retval -1 f null, no connection, no or a wrong-sized answer, a frame
 *         described as negative or larger than QV_FRAME_SIZE_MAX ("Receive
 *         frame failed !", and the frame is not requested), or no memory
 * \retval <-1 libusb's code of a failed transfer
 */
QV_API int qv_get_frame(qv_frame *f);
/* Free f->data (from qv_get_frame) and set it to null; safe to repeat and
 * with null f. Any thread; does not block. Returns 0. */
QV_API int qv_release_frame(qv_frame *f);

/* ------------------------------------------------------------------------
 * Event callbacks
 *
 * Callback rules:
 *   - Every callback but upload progress and the log hook runs on the
 *     endpoint's reader thread, one at a time, in the order the module sent
 *     the indications.
 *   - A command that waits for the module's answer (every command but
 *     qv_send_first_box_image, uploads and qv_get_frame included) fails at
 *     once inside a callback: the answer cannot be read while the callback
 *     runs. qv_uninit inside a callback fails with -1 and changes nothing.
 *     Sending without waiting (qv_send_first_box_image) works.
 *   - The qv_frame record and all payload bytes are the library's and valid
 *     only until the callback returns; copy what you keep.
 *   - While a callback runs nothing else is read: keep it short.
 *
 * Registrations need no connection, survive qv_uninit / qv_init and return
 * 0. Each replaces (cb, param) as one pair; null stops deliveries of that
 * type. Called on an application thread, a registration blocks while a call
 * of the callback it replaces is running, and returns once that call has
 * returned: from then on the old callback will not run again and its param
 * may be freed. Registering while holding a lock that the running callback
 * needs therefore deadlocks. Called inside a callback (on the reader
 * thread), a registration takes effect at once and does not block; a
 * callback may also replace itself.
 * --------------------------------------------------------------------- */

/* A video frame: one call per frame, whole, however many packets carried it
 * (frames of up to QV_FRAME_SIZE_MAX; a larger one is dropped with one line).
 * A frame cut short, or the first frame after bytes were lost on the link
 * (it may be the rest of a frame whose start was lost), is dropped with one
 * line too. stride is size / height. */
typedef void (*qv_frame_cb)(const qv_frame *frame, void *param);
/* Box device data: one call per packet, data the packet's payload. */
typedef void (*qv_box_cb)(const uint8_t *data, void *param);

QV_API int qv_register_video_frame_cb(qv_frame_cb cb, void *param);
QV_API int qv_register_box_device_cb(qv_box_cb cb, void *param);
QV_API int qv_register_second_box_device_cb(qv_box_cb cb, void *param);

/*
 * Upload progress: called on the uploading thread once the module has
 * accepted the announcement (sent 0), then after each chunk, with the bytes
 * sent so far and the file's size.
 */
typedef void (*qv_upload_progress_cb)(uint32_t sent, uint32_t total, void *param);
QV_API int qv_register_upload_progress_cb(qv_upload_progress_cb cb, void *param);

/*
 * Box device data with its size: one call per message, gathered whole like
 * video frames, beside the box callbacks above (which stay one call per
 * packet). device is 1 (indication 2) or 2 (indication 3); data is the
 * library's, valid during the call.
 */
typedef void (*qv_box_data_cb)(int device, const uint8_t *data, uint32_t size, void *param);
QV_API int qv_register_box_data_cb(qv_box_data_cb cb, void *param);

/* A marker, with its arg; the marker's line is still printed first. */
typedef void (*qv_marker_cb)(uint32_t arg, void *param);
QV_API int qv_register_marker_cb(qv_marker_cb cb, void *param);

/*
 * The link is lost: called once per connection, on the reader thread, when
 * its reads keep failing (the same rule that ends a waiting command), with
 * the first failed read's code (e.g. LIBUSB_ERROR_NO_DEVICE, -4). The
 * connection stays open until qv_uninit, which the application calls from
 * its own thread.
 */
typedef void (*qv_link_lost_cb)(int code, void *param);
QV_API int qv_register_link_lost_cb(qv_link_lost_cb cb, void *param);

/* ------------------------------------------------------------------------
 * Failure reasons, names of codes, the log hook
 * --------------------------------------------------------------------- */

/* Reasons that qv_last_error gives. */
#define QV_E_TIMEOUT 1       /* the deadline passed, or the answer did not come */
#define QV_E_NOT_CONNECTED 2 /* no connection (qv_init first, or it failed) */
#define QV_E_LINK 3          /* a transfer failed: see qv_strerror of the result */
#define QV_E_ARG 4           /* a bad argument, or qv_uninit inside a callback */
#define QV_E_NO_MEMORY 5     /* the host had no memory to give */
#define QV_E_ANSWER 6        /* the module's answer was not what the request expects */
#define QV_E_REFUSED 7       /* the module refused: the result is its verdict */
#define QV_E_FILE 8          /* an upload's file cannot be found, opened or read */

/**
 * qv_last_error - the calling thread's reason for its last failed call
 * \context any thread; its own value, not changed by other threads and not
 *          cleared by calls that succeed
 * \return a QV_E_* value, or 0 when no call of this thread has failed yet.
 *         Results of the calls themselves stay as documented above.
 */
QV_API int qv_last_error(void);

/**
 * qv_strerror - a name for a result code
 * \context any thread; does not block
 * \return never null: "success" for 0, "failure (library, or libusb I/O
 *         error)" for -1, libusb's name for its other codes (such as
 *         "LIBUSB_ERROR_NO_DEVICE"), "module verdict N" for a positive code,
 *         "unknown error N" otherwise. The text is the library's, valid until
 *         the calling thread's next qv_strerror call.
 */
QV_API const char *qv_strerror(int code);

/**
 * qv_set_log_cb - send the library's lines to a hook instead of standard
 * output
 * \param cb called once per message with exactly the text that would have
 *        been printed, newlines included (many messages have none); text is
 *        the library's, valid during the call. Null restores standard output,
 *        the default.
 * \context any thread. The hook is called from the reader thread and from the
 *          threads that call the library, possibly at once: it must be
 *          thread-safe, and must not call the library. Replacing it follows
 *          the registration rules above.
 * \retval 0 always
 */
typedef void (*qv_log_cb)(const char *text, void *param);
QV_API int qv_set_log_cb(qv_log_cb cb, void *param);

/**
 * qv_set_request_timeout - set how long each request waits for its answer
 * \param ms the limit of each later request, from sending to the answer, in
 *        milliseconds. By default requests wait QV_REQ_TIMEOUT_MS and the
 *        closing request of an upload (the wait for the module's verdict)
 *        waits without limit; after this call both have the limit ms.
 * \context any thread; does not block. A request already waiting keeps the
 *          limit it started with.
 * \retval 0 the limit is set
 * \retval -1 ms is 0 or negative (QV_E_ARG); the limits stay as they were
 */
QV_API int qv_set_request_timeout(int ms);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------
 * Layout checks
 * --------------------------------------------------------------------- */

#if defined(__cplusplus)
#define QV_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define QV_ASSERT_CAT2(a, b) a##b
#define QV_ASSERT_CAT(a, b) QV_ASSERT_CAT2(a, b)
#define QV_STATIC_ASSERT(c, m) typedef char QV_ASSERT_CAT(qv_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

QV_STATIC_ASSERT(sizeof(spp_header) == 16, "spp_header is 16 bytes");
QV_STATIC_ASSERT(offsetof(spp_header, checksum) == 2, "checksum at 2");
QV_STATIC_ASSERT(offsetof(spp_header, reserved) == 4, "reserved at 4");
QV_STATIC_ASSERT(offsetof(spp_header, msg_type) == 6, "msg_type at 6");
QV_STATIC_ASSERT(offsetof(spp_header, data_size) == 8, "data_size at 8");
QV_STATIC_ASSERT(offsetof(spp_header, arg) == 12, "arg at 12");
QV_STATIC_ASSERT(offsetof(qv_spp_rsp, arg) == offsetof(qv_spp_rsp, capacity) + 12,
                 "qv_spp_rsp counters are consecutive 32-bit fields");

QV_STATIC_ASSERT(sizeof(qv_camera_config) == 16, "qv_camera_config is 16 bytes");
QV_STATIC_ASSERT(offsetof(qv_camera_config, fps) == 8, "fps at 8");
QV_STATIC_ASSERT(offsetof(qv_camera_config, id) == 12, "id at 12");
QV_STATIC_ASSERT(sizeof(qv_hw_test) == 12, "qv_hw_test is 12 bytes");
QV_STATIC_ASSERT(offsetof(qv_hw_test, sensor_st) == 8, "sensor_st at 8");
QV_STATIC_ASSERT(sizeof(qv_version_info) == 12, "qv_version_info is 12 bytes");
QV_STATIC_ASSERT(sizeof(qv_frame_info) == 20, "qv_frame_info is 20 bytes");
QV_STATIC_ASSERT(offsetof(qv_frame_info, size) == 12, "size at 12");
QV_STATIC_ASSERT(offsetof(qv_frame, extra) == 16, "qv_frame starts as qv_frame_info");
QV_STATIC_ASSERT(offsetof(qv_frame, data) == (sizeof(void *) == 4 ? 20 : 24),
                 "qv_frame data follows extra");
QV_STATIC_ASSERT(sizeof(void *) != 4 || sizeof(qv_frame) == 24,
                 "qv_frame is 24 bytes on a 32-bit target");

#endif /* QV_H */
