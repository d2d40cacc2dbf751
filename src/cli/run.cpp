#include "cli/run.h"

#include <utility>

#include "blocking.h"
#include "cli/database_path.h"
#include "cli/failure.h"
#include "cli/library.h"
#include "cli/refresh.h"
#include "cli/serve.h"
#include "cli/sync_commands.h"
#include "db/db.h"

namespace cli {

boost::asio::awaitable<core::Result<void, Error>> run(Cli cli, const Context& ctx) {
  auto path = database_path(cli.db, ctx.env);
  if (!path) co_return core::unexpected(std::move(path).error());
  Command& command = cli.command;
  // Listing and exporting only read: a library that can't be written still serves them.
  const bool reads_only = std::holds_alternative<Ls>(command) || std::holds_alternative<Export>(command);
  auto open = [file = path->string(), reads_only]() -> core::Result<db::Db, db::DbError> {
    auto opened = db::Db::open(file);
    const db::SqlError* sql = opened ? nullptr : opened.error().sql();
    if (reads_only && sql != nullptr && sql->kind() == db::SqlError::Kind::CannotWrite)
      return db::Db::open_to_read(file);
    return opened;
  };
  auto opened = co_await blocking::run_blocking(ctx.blocking, std::move(open));
  if (!opened) co_return core::unexpected(opening_failed(opened.error(), *path));
  db::Db db = std::move(*opened);

  if (auto* c = std::get_if<Serve>(&command)) co_return co_await serve(ctx, std::move(db), c->host, c->port, c->open);
  if (auto* c = std::get_if<Add>(&command))
    co_return co_await add(ctx, std::move(db), std::move(c->url), std::move(c->folder));
  if (std::holds_alternative<Refresh>(command)) co_return co_await refresh(ctx, std::move(db));
  if (std::holds_alternative<Ls>(command)) co_return co_await list(ctx, std::move(db));
  if (auto* c = std::get_if<Import>(&command)) co_return co_await import(ctx, std::move(db), std::move(c->file));
  if (std::holds_alternative<Export>(command)) co_return co_await export_opml(ctx, std::move(db));
  auto& s = std::get<Sync>(command);
  co_return co_await sync_command(ctx, std::move(db), std::move(s.api), std::move(s.action));
}

}  // namespace cli
