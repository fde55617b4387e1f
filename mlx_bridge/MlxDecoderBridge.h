/* Flat, versioned interface of the MLX decoder bridge library. Plain C so that the plug-in can bind
 * the five exports by name at run time; every record is little-endian with natural alignment. */
#ifndef VELMORA_MLX_DECODER_BRIDGE_H
#define VELMORA_MLX_DECODER_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the binary contract between a caller and the decoder library: fixed-size records,
   numeric result and role codes, and C entry points that work on an opaque handle. A caller fills
   the options record, gets a handle from create, passes it to decode and status, and gives it up
   through destroy. Create, decode and status take a caller-owned status record as their last
   argument, next to the returned code. C++ builds also check the record layouts at compile time,
   so a moved or resized field stops the build. */
#define VELMORA_MLX_BRIDGE_ABI_VERSION 1u
#define VELMORA_MLX_BRIDGE_CREATE_OPTIONS_SIZE 40u
/* 64 bytes of numeric fields plus the 512-byte message; changing the message capacity changes this
   size too. */
#define VELMORA_MLX_BRIDGE_STATUS_SIZE 576u
#define VELMORA_MLX_BRIDGE_MESSAGE_CAPACITY 512u

/* The values are written out because they cross a binary boundary. Functions return int32_t rather
   than this type, since C leaves an enum's underlying width to the implementation. */
enum VelmoraMlxBridgeResult {
    VELMORA_MLX_BRIDGE_OK = 0,
    VELMORA_MLX_BRIDGE_INVALID_ARGUMENTS = 1,
    VELMORA_MLX_BRIDGE_FUNCTION_UNAVAILABLE = 2,
    VELMORA_MLX_BRIDGE_SCHEMA_VIOLATION = 3,
    VELMORA_MLX_BRIDGE_EVALUATION_FAILED = 4,
    VELMORA_MLX_BRIDGE_OUT_OF_MEMORY = 5,
    VELMORA_MLX_BRIDGE_INTERNAL_FAILURE = 6
};

enum VelmoraMlxBridgeRole {
    VELMORA_MLX_BRIDGE_ROLE_FULL = 0,
    VELMORA_MLX_BRIDGE_ROLE_PREVIEW = 1,
    VELMORA_MLX_BRIDGE_ROLE_ECONOMY = 2
};

/* Two 4-byte fields precede the 8-byte ones and four follow, so no padding arises: 8 + 16 + 16 =
   40. */
typedef struct VelmoraMlxBridgeCreateOptionsV1 {
    uint32_t struct_size;              /* 40 */
    uint32_t abi_version;              /* 1 */
    uint64_t memory_limit_bytes;       /* 0: the device's default limit */
    uint64_t cache_limit_bytes;        /* 0: the effective memory limit */
    uint32_t clear_cache_after_decode; /* 0 or 1 */
    uint32_t compile;                  /* 0 or 1 */
    uint32_t rgb_dimension;            /* 512 (role 0) or 256 (roles 1 and 2) */
    uint32_t role;                     /* 0 full, 1 preview, 2 economy */
} VelmoraMlxBridgeCreateOptionsV1;

typedef struct VelmoraMlxBridgeStatusV1 {
    uint32_t struct_size; /* 576, set by the caller before every call */
    uint32_t abi_version; /* 1 */
    int32_t result;
    uint32_t has_handle;
    uint32_t rgb_dimension;
    uint32_t role;
    uint64_t active_memory_bytes;
    uint64_t peak_memory_bytes;
    uint64_t cache_memory_bytes;
    uint64_t memory_limit_bytes;
    uint64_t cache_limit_bytes;
    char message[VELMORA_MLX_BRIDGE_MESSAGE_CAPACITY];
} VelmoraMlxBridgeStatusV1;

/* Left incomplete, so callers can hold only a pointer and its contents can change without altering
   the interface. */
typedef struct VelmoraMlxBridgeHandle VelmoraMlxBridgeHandle;

/* Takes no record, so a caller can compare versions before relying on either struct layout. */
int32_t velmora_mlx_bridge_abi_version_v1(void);

/* The handle comes back through out_handle because the return value carries the result code. */
int32_t velmora_mlx_bridge_create_v1(const char* function_path, const VelmoraMlxBridgeCreateOptionsV1* options,
                                     VelmoraMlxBridgeHandle** out_handle, VelmoraMlxBridgeStatusV1* status);

int32_t velmora_mlx_bridge_decode_v1(VelmoraMlxBridgeHandle* handle, uint64_t source_identity, const float* feature,
                                     uint64_t feature_count, const float* source_keypoints,
                                     uint64_t source_keypoint_count, const float* driving_keypoints,
                                     uint64_t driving_keypoint_count, float* rgb, uint64_t rgb_count, float* occlusion,
                                     uint64_t occlusion_count, VelmoraMlxBridgeStatusV1* status);

int32_t velmora_mlx_bridge_status_v1(VelmoraMlxBridgeHandle* handle, VelmoraMlxBridgeStatusV1* status);

void velmora_mlx_bridge_destroy_v1(VelmoraMlxBridgeHandle* handle);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
static_assert(sizeof(VelmoraMlxBridgeCreateOptionsV1) == 40);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, memory_limit_bytes) == 8);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, cache_limit_bytes) == 16);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, clear_cache_after_decode) == 24);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, compile) == 28);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, rgb_dimension) == 32);
static_assert(offsetof(VelmoraMlxBridgeCreateOptionsV1, role) == 36);
static_assert(sizeof(VelmoraMlxBridgeStatusV1) == 576);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, result) == 8);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, has_handle) == 12);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, rgb_dimension) == 16);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, role) == 20);
/* Six 4-byte fields end at 24, a multiple of 8, so the 64-bit counters start without padding. */
static_assert(offsetof(VelmoraMlxBridgeStatusV1, active_memory_bytes) == 24);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, peak_memory_bytes) == 32);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, cache_memory_bytes) == 40);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, memory_limit_bytes) == 48);
static_assert(offsetof(VelmoraMlxBridgeStatusV1, cache_limit_bytes) == 56);
/* Five 8-byte counters after offset 24 end at 64, where the text begins. */
static_assert(offsetof(VelmoraMlxBridgeStatusV1, message) == 64);
#endif

#endif
