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
 * Progress and failure lines are printed on standard output.
 *
 * Threads: application threads call the functions below. Each endpoint has
 * one reader thread; it runs every callback, one at a time, in arrival
 * order. See "Callback rules" below.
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
 * A write function never modifies buf.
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
 * Request and indication callback. data points into the endpoint's receive
 * buffer and is valid only until the callback returns.
 */
typedef void (*qv_spp_cb)(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data,
                          uint32_t data_size);

/*
 * The caller's response record. Set buf and capacity, zero the rest. After a
 * successful request the payload is at buf[0..filled), total is the full
 * payload length (total > capacity: cut short) and arg the response's arg.
 */
typedef struct qv_spp_rsp {
	uint8_t *buf;
	uint32_t capacity;
	uint32_t total;
	uint32_t filled;
	uint32_t arg;
} qv_spp_rsp;

typedef struct qv_spp qv_spp; /* opaque endpoint */

/*
 * Creates an endpoint over io and starts its reader thread. rx_buf null: the
 * endpoint allocates and later frees a SPP_MAX_DATA buffer; otherwise the
 * caller's buffer (at least SPP_MAX_DATA bytes) is used and stays the
 * caller's. Returns null when a transport function is missing or resources
 * cannot be had. The caller owns the endpoint until qv_spp_uninit.
 */
QV_API qv_spp *qv_spp_init(const qv_spp_io *io, uint8_t *rx_buf);

/*
 * Stops and joins the reader thread, then frees the endpoint. Returns within
 * about one read time-out. Null is ignored. Call it after every send on the
 * endpoint has returned, and never from a callback.
 */
QV_API void qv_spp_uninit(qv_spp *spp);

/* Replace the request / indication callback; null removes it. The pair
 * (cb, ctx) is published as one: a dispatch sees the old pair or the new. */
QV_API void qv_spp_register_req_cb(qv_spp *spp, qv_spp_cb cb, void *ctx);
QV_API void qv_spp_register_ind_cb(qv_spp *spp, qv_spp_cb cb, void *ctx);

/*
 * Send a message, cut into packets of at most SPP_MAX_DATA bytes, all under
 * one deadline of timeout_ms (<= 0: none). A request with a non-null rsp
 * waits for its response. Results: 0 on success; -1 when a write moved
 * nothing, the deadline passed or the response did not come; another
 * negative value is the transport's own error code.
 */
QV_API int qv_spp_send_req(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms, qv_spp_rsp *rsp);
QV_API int qv_spp_send_rsp(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms);
QV_API int qv_spp_send_ind(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                           uint32_t data_size, int timeout_ms);

/* ------------------------------------------------------------------------
 * USB link
 * --------------------------------------------------------------------- */

#define QV_USB_VENDOR_ID 0x040E
#define QV_USB_PRODUCT_ID 0xF63B
#define QV_USB_INTERFACE_CLASS 0xFF

struct libusb_device_handle;

/* The open module; null while closed. Read-only for applications. */
QV_API extern struct libusb_device_handle *g_dev_handle;
QV_API extern uint8_t g_endpoint_in;   /* bulk IN address, 0x81 at load */
QV_API extern uint8_t g_endpoint_out;  /* bulk OUT address, 0x01 at load */
QV_API extern uint8_t g_interface_num; /* claimed interface, 0 at load */

/* Open the module and claim its interface: 0, or -1. */
QV_API int qv_usb_init(void);
/* Release the interface and close libusb: 0, or -1 when the release fails
 * or nothing is open. */
QV_API int qv_usb_uninit(void);
/* One bulk transfer each; ctx is ignored. Bytes moved, 0 on a time-out,
 * else libusb's negative error code. */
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
 * In a video-frame callback, the record and data are valid only during the
 * call; extra is 0 there.
 */
typedef struct qv_frame {
	int32_t width;
	int32_t height;
	int32_t stride;
	int32_t size;
	int32_t extra;
	uint8_t *data;
} qv_frame;

/* Connect to the module: 0 (also when already connected), the negative
 * result of qv_usb_init, or -1 when the endpoint cannot be created. */
QV_API int qv_init(void);
/* Disconnect; returns the result of qv_usb_uninit. Never from a callback. */
QV_API int qv_uninit(void);

/* Commands. Each needs a connection: called while disconnected they send
 * nothing and fail with -1. Each waits for the module's answer for up to
 * QV_REQ_TIMEOUT_MS, except qv_send_first_box_image, which only sends. */
QV_API int qv_start_camera(void);
QV_API int qv_stop_camera(void); /* also stops the video */
QV_API int qv_start_camera_video(void);
QV_API int qv_ping(void);
QV_API int qv_version(qv_version_info *info);
QV_API int qv_set_camera_config(const qv_camera_config *config);
QV_API int qv_get_camera_config(qv_camera_config *config);
QV_API int qv_hardware_test(qv_hw_test *result);
/* count entries of QV_ENTRY_SIZE bytes each; a negative count, or one whose
 * byte length does not fit an int, fails with -1 and sends nothing. */
QV_API int qv_set_blob_parms(int count, const void *entries);
QV_API int qv_set_blob_mean_std(int count, const void *entries);
QV_API int qv_send_first_box_image(int count, const void *entries);

/* Upload a file: the module's verdict (0 success, or its code), or a
 * negative value for a failure on the host or the link. One upload runs at
 * a time; a second caller waits for the first. */
QV_API int qv_update_model(const char *path);
QV_API int qv_update_model_2(const char *path);
QV_API int qv_update_firmware(const char *path);

/* Fetch one frame into f: 0, or a negative result with f unchanged. The
 * buffer in f->data is the caller's; give it back with qv_release_frame. */
QV_API int qv_get_frame(qv_frame *f);
/* Free f->data and set it to null; safe to repeat. Returns 0. */
QV_API int qv_release_frame(qv_frame *f);

/* ------------------------------------------------------------------------
 * Event callbacks
 *
 * Callback rules:
 *   - Every callback runs on the endpoint's reader thread, one at a time, in
 *     the order the module sent the indications.
 *   - A callback must not call a command that waits for the module's answer
 *     (every command but qv_send_first_box_image, uploads and qv_get_frame
 *     included): the answer cannot be read while the callback runs, so the
 *     command fails after its time-out. Nor may it call qv_uninit.
 *   - The qv_frame record and all payload bytes are valid only until the
 *     callback returns; copy what you keep.
 *   - While a callback runs nothing else is read: keep it short.
 * Registrations need no connection, survive qv_uninit / qv_init, return 0,
 * and publish (cb, param) as one pair; null stops deliveries of that type.
 * --------------------------------------------------------------------- */

typedef void (*qv_frame_cb)(const qv_frame *frame, void *param);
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

/* ------------------------------------------------------------------------
 * Failure reasons, names of codes, the log hook
 * --------------------------------------------------------------------- */

/* Reasons that qv_last_error gives. */
#define QV_E_TIMEOUT 1       /* the deadline passed, or the answer did not come */
#define QV_E_NOT_CONNECTED 2 /* no connection: qv_init first */
#define QV_E_LINK 3          /* a transfer failed: see qv_strerror of the result */
#define QV_E_ARG 4           /* a null pointer or a bad count where data is needed */
#define QV_E_NO_MEMORY 5     /* the host had no memory to give */
#define QV_E_ANSWER 6        /* the module's answer was not what the request expects */
#define QV_E_REFUSED 7       /* the module refused: the result is its verdict */
#define QV_E_FILE 8          /* an upload's file cannot be found, opened or read */

QV_API int qv_last_error(void);
QV_API const char *qv_strerror(int code);

typedef void (*qv_box_data_cb)(int device, const uint8_t *data, uint32_t size, void *param);
QV_API int qv_register_box_data_cb(qv_box_data_cb cb, void *param);
typedef void (*qv_marker_cb)(uint32_t arg, void *param);
QV_API int qv_register_marker_cb(qv_marker_cb cb, void *param);
typedef void (*qv_link_lost_cb)(int code, void *param);
QV_API int qv_register_link_lost_cb(qv_link_lost_cb cb, void *param);

typedef void (*qv_log_cb)(const char *text, void *param);
QV_API int qv_set_log_cb(qv_log_cb cb, void *param);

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
