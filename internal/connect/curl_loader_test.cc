/*
 * Checks that libcurl is absent from the process until a forwarded function is first called, then
 * that values set on an easy handle get through, with no transfer run.
 */
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

bool CurlLoaded() {
  // RTLD_NOLOAD only finds a library already resident, so the probe cannot cause the load it tests
  // for.
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  // A successful probe takes a reference, dropped here.
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST(CurlLoaderTest, LibcurlLoadsAtTheFirstCallAndServesIt) {
  // Fails if anything earlier in the process called libcurl, since the loader never closes its
  // handle.
  ASSERT_FALSE(CurlLoaded()) << "libcurl was loaded with the program";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(CurlLoaded());
  // A call through each kind of setter argument reaches the library intact.
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/x"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{3}), CURLE_OK);
  // The unary plus makes the lambda a plain function pointer, the type Set reads from the variadic
  // list.
  EXPECT_EQ(curl_easy_setopt(
                h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; }),
            CURLE_OK);
  char* url = nullptr;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "http://127.0.0.1:1/x");
  // The handle owns the string behind url, so cleanup follows the last comparison.
  curl_easy_cleanup(h);
}

}  // namespace
