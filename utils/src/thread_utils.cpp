/*
 * Wraps the pthread naming calls and std::thread::hardware_concurrency. The NUMA functions give
 * fixed answers: binding and unbinding do nothing, and the queries return 0 or -1.
 */
#include "utils/thread_utils.h"

#include <cstdio>
#include <thread>

#include <pthread.h>

namespace telv::utils::parallel {
namespace {
// pthread names hold 15 characters and the terminating zero.
constexpr std::size_t kMaxThreadNameLength = 15;
}  // namespace

std::size_t default_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void set_thread_name(const std::string& name) {
    std::string shortened = name;
    if (shortened.size() > kMaxThreadNameLength) {
        std::printf("the pthread only support 15 characters,so we will intercept it!\n");
        std::fflush(stdout);
        // For a 20-character name, only the first 15 characters are kept. On Linux,
        // pthread_setname_np rejects names longer than that.
        shortened.resize(kMaxThreadNameLength);
    }
    pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string get_thread_name() {
    // The buffer holds 15 characters plus the terminating zero and starts zero-filled, so the
    // string ends even if the call writes nothing.
    char buffer[kMaxThreadNameLength + 1] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return std::string(buffer);
}

void bind_thread_to_numa_node(int /*node*/) {}
int get_numa_node_count() { return 0; }
int get_current_numa_node() { return -1; }
int get_thread_numa_node() { return -1; }
int get_numa_node_of_address(const void* /*address*/) { return -1; }
void unbind_thread_from_numa_node() {}

}  // namespace telv::utils::parallel
