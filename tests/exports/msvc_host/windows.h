/* The few Win32 declarations the host built with Microsoft's ABI needs, for a compiler that has
 * no Windows headers of its own here. Only what msvc_host.cpp and fpsensor.h use. */
#ifndef FPSENSOR_TEST_MSVC_HOST_WINDOWS_H_
#define FPSENSOR_TEST_MSVC_HOST_WINDOWS_H_

typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef struct HINSTANCE__* HMODULE;
typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
typedef long LONG;
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;
typedef int(__stdcall* FARPROC)(void);

#define STD_OUTPUT_HANDLE ((DWORD)-11)

extern "C" {
__declspec(dllimport) HMODULE __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) FARPROC __stdcall GetProcAddress(HMODULE module, const char* name);
__declspec(dllimport) BOOL __stdcall FreeLibrary(HMODULE module);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void* data, DWORD size,
                                               DWORD* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
}

#endif
