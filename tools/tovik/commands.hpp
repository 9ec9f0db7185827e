#pragma once
// The commands of `tovik`. Each runs as one task on a single-threaded
// io_context and writes its output to standard output.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tovik/args.hpp"
#include "tovik/connect.hpp"

namespace tovik::cli {

asio::awaitable<Out<void>> run_pair(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_list(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_new(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_end(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_folders(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_mkdir(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);
asio::awaitable<Out<void>> run_shells(asio::any_io_executor executor, const Invocation& inv, const PcStore& store);

// Rows under a header, each column as wide as its widest cell; the last one unpadded.
std::string table(const std::vector<std::vector<std::string>>& rows);
// The parent folder and the name of the folder PATH names, for folders.create.
Out<std::pair<std::string, std::string>> split_folder_path(std::string_view path);

// The PC's sessions, oldest first.
asio::awaitable<Out<std::vector<proto::SessionSummary>>> list_sessions(Link& link);

// The session that `reference` names in `sessions`: its id, a unique prefix
// of its id, or its label.
Out<proto::SessionSummary> find_session(const std::vector<proto::SessionSummary>& sessions,
                                        std::string_view reference);

}  // namespace tovik::cli
