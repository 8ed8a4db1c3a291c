// Windows-shaped basic types for the declared interfaces in outside/ and for module exports.
// Written for this project: widths follow the Windows data model (LONG and DWORD are 32 bits
// even on LP64), handles are opaque pointers. Nothing else in the platform API uses these names.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__cplusplus)
#define QZ_EXTERN_C extern "C"
#else
#define QZ_EXTERN_C
#endif

// Marks a function or object that a module's exports.def lists. Everything else is hidden.
#define QZ_EXPORT __attribute__((visibility("default")))
// Calling-convention markers: "standard call" and "C" are the same on x86-64. They stay so that
// declarations read as the system states them.
#define QZ_STDCALL
#define QZ_CDECL

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef char CHAR;
typedef char16_t WCHAR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONG HRESULT;

typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;

// Opaque handles: distinct pointer types, so a window cannot be passed where a module is wanted.
#define QZ_DECLARE_HANDLE(name) \
  struct name##__ {             \
    int unused;                 \
  };                            \
  typedef struct name##__* name
QZ_DECLARE_HANDLE(HWND);
QZ_DECLARE_HANDLE(HINSTANCE);
QZ_DECLARE_HANDLE(HICON);
QZ_DECLARE_HANDLE(HMENU);
QZ_DECLARE_HANDLE(HACCEL);
QZ_DECLARE_HANDLE(HBITMAP);
QZ_DECLARE_HANDLE(HDC);
QZ_DECLARE_HANDLE(HKEY);
typedef void* HANDLE;
typedef DWORD COLORREF;  // 0x00bbggrr

// RECT and POINT, laid out as Windows lays them out.
typedef struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;
typedef struct POINT {
  LONG x;
  LONG y;
} POINT;
typedef HINSTANCE HMODULE;

// Class and interface identifiers, laid out as COM lays them out (16 bytes).
typedef struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

// HRESULT values the module exports report.
#define QZ_S_OK ((HRESULT)0)
#define QZ_E_POINTER ((HRESULT)0x80004003L)          /* a required out pointer is NULL */
#define QZ_REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L) /* the class is not registered */

#define QZ_TRUE 1
#define QZ_FALSE 0
#define QZ_MAX_PATH 260

// Windows error codes the platform reports through its result types.
enum : DWORD {
  QZ_ERROR_SUCCESS = 0,
  QZ_ERROR_FILE_NOT_FOUND = 2,
  QZ_ERROR_PATH_NOT_FOUND = 3,
  QZ_ERROR_ACCESS_DENIED = 5,
  QZ_ERROR_INVALID_HANDLE = 6,
  QZ_ERROR_NOT_ENOUGH_MEMORY = 8,
  QZ_ERROR_BAD_FORMAT = 11,
  QZ_ERROR_INVALID_DRIVE = 15,
  QZ_ERROR_BAD_NETPATH = 53,
  QZ_ERROR_INVALID_PARAMETER = 87,
  QZ_ERROR_SEM_TIMEOUT = 121,  // a mailslot read found no message within its timeout
  QZ_ERROR_INSUFFICIENT_BUFFER = 122,
  QZ_ERROR_INVALID_NAME = 123,
  QZ_ERROR_MOD_NOT_FOUND = 126,
  QZ_ERROR_PROC_NOT_FOUND = 127,
  QZ_ERROR_BAD_PATHNAME = 161,
  QZ_ERROR_ALREADY_EXISTS = 183,
  QZ_ERROR_NOT_OWNER = 288,
  QZ_ERROR_ENVVAR_NOT_FOUND = 203,
  QZ_ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
  QZ_ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  QZ_ERROR_OLD_WIN_VERSION = 1150,
  // Files and folders.
  QZ_ERROR_INVALID_FUNCTION = 1,
  QZ_ERROR_TOO_MANY_OPEN_FILES = 4,
  QZ_ERROR_NOT_SAME_DEVICE = 17,
  QZ_ERROR_WRITE_PROTECT = 19,
  QZ_ERROR_SHARING_VIOLATION = 32,
  QZ_ERROR_FILE_EXISTS = 80,
  QZ_ERROR_DISK_FULL = 112,
  QZ_ERROR_NEGATIVE_SEEK = 131,
  QZ_ERROR_DIR_NOT_EMPTY = 145,
  QZ_ERROR_FILENAME_EXCED_RANGE = 206,
  QZ_ERROR_FILE_TOO_LARGE = 223,
  QZ_ERROR_DIRECTORY = 267,
  QZ_ERROR_IO_DEVICE = 1117,
  QZ_ERROR_TIMEOUT = 1460,
  QZ_ERROR_CANCELLED = 1223,
  QZ_ERROR_INVALID_DATA = 13,
  QZ_ERROR_NOT_SUPPORTED = 50,
  // Windows, message queues and dialogs.
  QZ_ERROR_INVALID_WINDOW_HANDLE = 1400,
  QZ_ERROR_INVALID_MENU_HANDLE = 1401,
  QZ_ERROR_MENU_ITEM_NOT_FOUND = 1456,
  QZ_ERROR_CANNOT_FIND_WND_CLASS = 1407,
  QZ_ERROR_WINDOW_OF_OTHER_THREAD = 1408,
  QZ_ERROR_CLASS_ALREADY_EXISTS = 1410,
  QZ_ERROR_CLASS_DOES_NOT_EXIST = 1411,
  QZ_ERROR_CONTROL_ID_NOT_FOUND = 1421,
  QZ_ERROR_INVALID_THREAD_ID = 1444,
  QZ_ERROR_MESSAGE_SYNC_ONLY = 1159,
  QZ_ERROR_BUSY = 170,
  // Processes.
  QZ_ERROR_BAD_EXE_FORMAT = 193,
  QZ_ERROR_NO_ASSOCIATION = 1155,
  QZ_ERROR_NOT_FOUND = 1168,
  // Registry.
  QZ_ERROR_MORE_DATA = 234,
  QZ_ERROR_NO_MORE_ITEMS = 259,
  QZ_ERROR_BADDB = 1009,       // a hive file that does not parse
  QZ_ERROR_KEY_DELETED = 1018, // an open key whose key was deleted
  // Sockets: the codes WSAGetLastError reports.
  QZ_WSAEINTR = 10004,
  QZ_WSAEBADF = 10009,
  QZ_WSAEACCES = 10013,
  QZ_WSAEFAULT = 10014,
  QZ_WSAEINVAL = 10022,
  QZ_WSAEMFILE = 10024,
  QZ_WSAEWOULDBLOCK = 10035,
  QZ_WSAENOTSOCK = 10038,
  QZ_WSAEMSGSIZE = 10040,
  QZ_WSAEAFNOSUPPORT = 10047,
  QZ_WSAEADDRINUSE = 10048,
  QZ_WSAEADDRNOTAVAIL = 10049,
  QZ_WSAENETDOWN = 10050,
  QZ_WSAENETUNREACH = 10051,
  QZ_WSAECONNABORTED = 10053,
  QZ_WSAECONNRESET = 10054,
  QZ_WSAENOBUFS = 10055,
  QZ_WSAEISCONN = 10056,
  QZ_WSAENOTCONN = 10057,
  QZ_WSAESHUTDOWN = 10058,
  QZ_WSAETIMEDOUT = 10060,
  QZ_WSAECONNREFUSED = 10061,
  QZ_WSAEHOSTUNREACH = 10065,
  QZ_WSANOTINITIALISED = 10093,
  QZ_WSAHOST_NOT_FOUND = 11001,
  QZ_WSATRY_AGAIN = 11002,
  QZ_WSANO_RECOVERY = 11003,
  QZ_WSANO_DATA = 11004,
};

#ifdef __cplusplus
namespace qz::plat {
// STILL_ACTIVE: the exit code of a process or thread that is still running (GetExitCodeProcess,
// GetExitCodeThread).
inline constexpr DWORD kStillActive = 259;
}  // namespace qz::plat
#endif
