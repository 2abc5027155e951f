// install - the installer: sets up one form handler on a web server from a
// terminal.
//
// SUMMARY
//   do_install() asks nine questions on standard input (prompts on standard
//   output), creates the work directory, writes <cgi-bin>/postvane.ini,
//   <work>/failed.htm, <work>/sent.htm, <web>/postvane.htm and the mail
//   templates <work>/mail.txt and <work>/confirm.txt, copies
//   ./postvane.cgi to <cgi-bin>/postvane.cgi, and gives everything it made
//   the owner and group of the web directory. The driver runs it for the
//   command-line words -install, install and make_ini_file and exits with
//   status 0 when it returned 1 (everything done), and 1 otherwise.
//
// STATE OWNED
//   None that outlives a call: the nine answers, the owner and group and the
//   path and reason buffers are locals of do_install.
//
// SECURITY
//   The installer runs as root and writes into directories that the web
//   directory's owner may control, then hands the files to that owner. Each
//   file is therefore opened without following a final symbolic link, must
//   be a regular file with no other hard links, and gets its owner and
//   permission bits through the open descriptor, never through the path; a
//   planted link makes that file fail with "Unable to write %s %s\n" (or, for
//   the program copy, "Copy failed %s %s\n"). The work directory is given away
//   only when it is a real directory, not a link to one.
//
// LIMITS
//   Answers hold at most 998 characters; the rest of a longer line is read as
//   the next answer. A file path (directory answer plus "/<name>") must fit in
//   998 characters, otherwise that file fails with "File name too long"
//   rather than being written under a cut name.
#pragma once

/// do_install - run the whole installation.
/// The settings file holds the answers, from_field email, and for the mail:
/// a subject naming the form and the visitor's name, sender (the first
/// recipient), helo (install_host_name, when there is one) and
/// mail_template mail.txt; confirm.txt is written but not set.
/// Prints, on standard output, each prompt, then
///   "Setting ownership based on webdir, chown %s %d %d\n" (work, uid, gid),
///   "\n", "Created %s\n" for each of the six files,
///   "Copying postvane. to %s\n" (the copy's path), and the closing
///   "\n" and "Try:     <address of the sample page>\n".
/// After those lines it says what happened in plain words: on success what
/// to do next (the README section with the web server snippets, and the
/// paths of the settings file, the log and the record file), preceded by a
/// note when the web directory belongs to root (a web server running
/// programs as its own user cannot run a copy of root's with mode 0770);
/// otherwise what was not installed and why.
/// Returns 1 only when every file was written, the program copied (or, run
/// from the cgi-bin directory itself, found in place) and everything given
/// the web directory's owner and group; the driver exits with status 0 then
/// and with 1 otherwise.
/// Returns 0 when the program copy failed ("Copy failed %s %s\n" with the
/// destination and the reason, the other files written), or when an owner,
/// group or mode could not be set (each item is listed with the system's
/// reason; a work directory that is a symbolic link is not given away and
/// is listed too).
/// Without a fully qualified name for helo it says so on standard error
/// ("Note: this machine has no fully qualified name; ...").
/// Returns 0 at once when one of the six files cannot be written, after
/// "Unable to write %s %s\n" with its path and the reason; files written
/// before stay, later ones are not written and the program is not copied.
/// Does not return when the web directory is missing or not a directory (see
/// get_uidgid): the process ends with exit status 1 after the work directory
/// was created and before any file is written.
int do_install();

/// install_host_name - this machine's fully qualified name into out (1000
/// bytes): the host name when it has a dot, else the resolver's canonical
/// name for it; 1, or 0 (out empty) when neither has a dot, the name is a
/// localhost or .local(domain) one, or it holds anything but letters,
/// digits, '-' and '.'.
int install_host_name(char *out);

/// do_question - ask one question and read its answer.
/// Writes "%s [%s] " with question and dflt to standard output (no line end,
/// flushed), then reads one line of at most 998 characters from standard
/// input into result (a buffer of 1000 bytes), cuts it at its first LF and
/// then at its first CR, and replaces an empty answer by dflt (at most 999
/// characters). Blanks are kept as typed.
/// Returns 1 when a line was read; 0 at end of input, leaving result empty
/// (the default is not taken).
int do_question(const char *question, const char *dflt, char *result);

/// get_uidgid - store the owner and group of the directory home in *uid and
/// *gid; returns 1.
/// When home cannot be examined or is not a directory, writes
/// "stat failed \n" and the system's error text to standard error (as perror
/// does; "Not a directory" for a path that is not one), then
/// "Couldn't get stat info on (%s), does it exist\n" with home to standard
/// output, followed by a plain explanation, and ends the process with exit
/// status 1.
int get_uidgid(const char *home, int *uid, int *gid);
