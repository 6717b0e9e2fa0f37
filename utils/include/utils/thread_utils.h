#pragma once

#include <cstddef>
#include <string>

namespace telv::utils::parallel {

// The platform's number of hardware threads, or 1 when it reports none.
std::size_t default_thread_count();

// Names the calling thread. The platform keeps at most 15 characters: a longer name is cut to
// its first 15, with a line on standard output saying so.
void set_thread_name(const std::string& name);

// The calling thread's name.
std::string get_thread_name();

// NUMA hooks. This build binds nothing: binding is a no-op and the queries answer as a machine
// without NUMA information would.
void bind_thread_to_numa_node(int node);
int get_numa_node_count();                          // 0: no NUMA node is known
int get_current_numa_node();                        // -1: unknown
int get_thread_numa_node();                         // -1: unknown
int get_numa_node_of_address(const void* address);  // -1: unknown
void unbind_thread_from_numa_node();                // nothing to undo

}  // namespace telv::utils::parallel
