// libcurl, loaded at its first use rather than with the program. It brings two dozen libraries
// (TLS, Kerberos, LDAP, SSH) whose loading and initialisers would otherwise run before the first
// window, and whose symbol tables every later library load would search in vain.
//
// Each function of libcurl's interface that the client calls is defined here under its own name
// and forwards to the library's. They are hidden, so the library never binds to them.

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The library the linker would have loaded. Without it the client cannot talk to anything; that
// was a refusal to start before and is a stop at the first call now.
void* Library() {
  static void* const handle = [] {
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* err = dlerror();
      std::fprintf(stderr, "cannot load libcurl: %s\n", err ? err : "unknown error");
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn* Resolve(const char* name) {
  void* sym = dlsym(Library(), name);
  if (sym == nullptr) {
    std::fprintf(stderr, "libcurl has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn*>(sym);
}

// The variadic setters take one argument whose type the option's number range gives; the multi
// options share the easy ones' ranges.
template <typename Code, typename Handle, typename Option>
Code Set(Code (*fn)(Handle*, Option, ...), Handle* h, Option option, va_list ap) {
  const long n = option;
  if (n < CURLOPTTYPE_OBJECTPOINT) return fn(h, option, va_arg(ap, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return fn(h, option, va_arg(ap, void*));
  if (n < CURLOPTTYPE_OFF_T) return fn(h, option, va_arg(ap, void (*)()));
  if (n < CURLOPTTYPE_BLOB) return fn(h, option, va_arg(ap, curl_off_t));
  return fn(h, option, va_arg(ap, void*));
}

}  // namespace

// The variadic functions' last named parameter is an enumeration, as libcurl declares them; its
// type is int-sized, so nothing is promoted and va_start finds the arguments (libcurl's own
// definitions do the same).
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The macros take types and parameter lists, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FENWYR_CURL_FORWARD(ret, name, params, args)                  \
  extern "C" __attribute__((visibility("hidden"))) ret(name) params { \
    static auto* const fn = Resolve<ret params>(#name);               \
    return fn args;                                                   \
  }

FENWYR_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
FENWYR_CURL_FORWARD(curl_version_info_data*, curl_version_info, (CURLversion v), (v))
FENWYR_CURL_FORWARD(CURL*, curl_easy_init, (), ())
FENWYR_CURL_FORWARD(void, curl_easy_cleanup, (CURL * h), (h))
FENWYR_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * h, int mask), (h, mask))
FENWYR_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode c), (c))
FENWYR_CURL_FORWARD(CURLM*, curl_multi_init, (), ())
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_poll,
                    (CURLM * m, struct curl_waitfd* fds, unsigned int n, int timeout_ms,
                     int* numfds),
                    (m, fds, n, timeout_ms, numfds))
FENWYR_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * m), (m))
FENWYR_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
FENWYR_CURL_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * l, const char* s),
                    (l, s))
FENWYR_CURL_FORWARD(void, curl_slist_free_all, (struct curl_slist * l), (l))
FENWYR_CURL_FORWARD(CURLU*, curl_url, (), ())
FENWYR_CURL_FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
FENWYR_CURL_FORWARD(CURLUcode, curl_url_set,
                    (CURLU * u, CURLUPart part, const char* content, unsigned int flags),
                    (u, part, content, flags))
FENWYR_CURL_FORWARD(CURLUcode, curl_url_get,
                    (CURLU * u, CURLUPart part, char** content, unsigned int flags),
                    (u, part, content, flags))
FENWYR_CURL_FORWARD(const char*, curl_url_strerror, (CURLUcode c), (c))
FENWYR_CURL_FORWARD(void, curl_free, (void* p), (p))

#undef FENWYR_CURL_FORWARD

#define FENWYR_CURL_SETTER(ret, name, Handle, Option)                                          \
  extern "C" __attribute__((visibility("hidden"))) ret(name)(Handle * h, Option option, ...) { \
    static auto* const fn = Resolve<ret(Handle*, Option, ...)>(#name);                         \
    va_list ap;                                                                                \
    va_start(ap, option);                                                                      \
    const ret rc = Set(fn, h, option, ap);                                                     \
    va_end(ap);                                                                                \
    return rc;                                                                                 \
  }

FENWYR_CURL_SETTER(CURLcode, curl_easy_setopt, CURL, CURLoption)
FENWYR_CURL_SETTER(CURLMcode, curl_multi_setopt, CURLM, CURLMoption)

#undef FENWYR_CURL_SETTER
// NOLINTEND(bugprone-macro-parentheses)

// Every information item is written through one pointer.
extern "C" __attribute__((visibility("hidden")))
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  static auto* const fn = Resolve<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = fn(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// A connection's TLS state belongs to the TLS library libcurl was loaded with; the program's own
// copy of OpenSSL, linked in, must not read it.
extern "C" __attribute__((visibility("hidden"))) void SSL_get0_alpn_selected(
    const SSL* ssl, const unsigned char** data, unsigned int* len) {
  static auto* const fn =
      Resolve<void(const SSL*, const unsigned char**, unsigned int*)>("SSL_get0_alpn_selected");
  fn(ssl, data, len);
}
