// database - the commands of a site whose state is in PostgreSQL (the
// setting `database`, store_db.h): the schema installed, a record file
// moved in, and the export read from the database.
//
// SUMMARY
//   <name>.cgi -install-database [CONNINFO]
//     creates or upgrades the schema (sql/postvane.sql, built in) with
//     pgstate_install: the steps the database lacks, in one transaction
//     under an advisory lock, so machines installing at once apply each
//     step once. CONNINFO, when given, is the connection (typically the
//     role that owns the schema; its password by libpq's means), else the
//     settings' `database` and `database_password_file`. Prints the
//     version before and after, and the GRANT lines that give a serving
//     role of its own the rights it needs (and no more).
//   <name>.cgi -import-records [FILE]
//     moves a record file into the database once: every record read (as
//     -export reads it, damage reported the same way) is stored unless the
//     same record was moved before (pgstate_import: form, time and a
//     SHA-256 of the record's content and of how many identical records
//     came before it in the same second of the same file, so that two
//     identical posts of one second both move, and a second run adds
//     nothing). Without FILE: <work>/<root>.rec, and <work>/<root>.spam
//     (as spam) when it exists; a FILE that is the settings' spam file is
//     spam too. 500 records a transaction; a run stopped halfway is run
//     again. The files are left as they are.
//   database_export - -export FORMAT without FILE when `database` is set:
//     the form's submissions (or its spam, for the word -spam) from one
//     snapshot, in the formats and with the exit statuses of export.h, the
//     values as posted (line ends as sent), bytes that are not UTF-8
//     replaced by U+FFFD and reported like a damaged record.
//
// EXIT STATUS
//   install: 0 done (or nothing to do), 1 not. import and export: 0 whole,
//   1 damage reported (every readable record handled), 2 failed (settings,
//   file or database; the reason on standard error).
//
// STATE OWNED
//   None; the connection is store_db's.
#pragma once

#include "export.h"

struct Config;

/// database_install_command - -install-database; argv0 picks the settings
/// (export.h's rule), conninfo may be null. Returns the exit status.
int database_install_command(const char *argv0, const char *conninfo);

/// database_import_command - -import-records; file may be null. Returns
/// the exit status.
int database_import_command(const char *argv0, const char *file);

/// database_export - the export of cfg's form from its database in format
/// f to standard output, the spam when `spam`; prog names the program in
/// messages. Returns the exit status.
int database_export(const Config &cfg, ExportFormat f, bool spam, const char *prog);
