// install - the installer: sets up one form handler on a web server from a
// terminal.
//
// SUMMARY
//   do_install() asks nine questions on standard input (prompts on standard
//   output), checks every answer that names a place before it makes
//   anything, creates the work directory, writes <cgi-bin>/postvane.ini,
//   <work>/failed.htm, <work>/sent.htm, <web>/postvane.htm (the sample
//   form, made from the settings in effect) and the mail templates
//   <work>/mail.txt and <work>/confirm.txt, puts ./postvane.cgi in place as
//   <cgi-bin>/postvane.cgi, gives everything it made the owner and group of
//   the web directory, and checks that this owner, the user the web server
//   runs the program as, can use it all. The driver runs it for the
//   command-line words -install, install and make_ini_file and exits with
//   status 0 when it returned 1 (everything done and usable), and 1
//   otherwise.
//
// A SECOND INSTALLATION
//   A settings file or page that exists already is the site owner's: it is
//   never overwritten. The new one is written beside it as <name>.new
//   ("Kept <path> as it was; the new one is <path>.new"; a file that
//   holds exactly the new text is only "Kept <path> (unchanged)"), and the
//   sample
//   form is made from the kept settings (their fields, required fields and
//   honeypot). The program itself is replaced: a new build is what a
//   reinstall is for. It is copied into a new file beside the old one and
//   renamed over it, so a web server running the old one meanwhile is not
//   disturbed and never starts a half-copied program.
//
// STATE OWNED
//   The list of items whose owner could not be set (for the closing
//   report); the answers, owner, group and paths are locals of do_install.
//
// SECURITY
//   The installer runs as root and writes into directories that the web
//   directory's owner may control, then hands the files to that owner. Each
//   file is therefore opened without following a final symbolic link, must
//   be a regular file with no other hard links, and gets its owner and
//   permission bits through the open descriptor, never through the path; a
//   planted link makes that file fail with "Unable to write %s %s\n". The
//   program copy is renamed into place, which replaces a planted link
//   instead of writing through it. The work directory is given away only
//   when it is a real directory, not a link to one. A kept settings file
//   is read for the sample form only when it is a regular file of the web
//   owner's or root's. A work directory inside the web directory is
//   refused (visitors could fetch the record file).
//
// LIMITS
//   Answers hold at most 998 characters; the rest of a longer line is read as
//   the next answer. A file path (directory answer plus "/<name>.new") must
//   fit in 998 characters, otherwise the installation does not start.
#pragma once

/// do_install - run the whole installation.
/// The settings file holds the answers, from_field email, and for the mail:
/// a subject naming the form and the visitor's name, sender (the first
/// recipient), helo (install_host_name, when there is one) and
/// mail_template mail.txt; confirm.txt is written but not set.
/// Prints, on standard output, each prompt; then, when an answer can't be
/// used, one line for each such answer and
///   "\nNot installed: nothing was written. ..." (returns 0, nothing made):
///   "The web html directory (%s) can't be used: %s" (missing, not a
///   directory), "The web html directory (%s) belongs to root: ...",
///   "The cgi-bin directory (%s) can't be used: %s",
///   "The work directory (%s) can't be used: Not a directory",
///   "The work directory (%s) can't be made: its directory (%s) does not
///   exist; ...", "The work directory (%s) is inside the web html
///   directory (%s): ...", "The path %s can't be used: File name too long",
///   "There is no postvane.cgi in the current directory (%s): ...";
/// otherwise
///   "Setting ownership based on webdir, chown %s %d %d\n" (work, uid, gid),
///   "\n", "Created %s\n" (or "Kept %s as it was; the new one is %s\n", or
///   "Kept %s (unchanged)\n") for each of the six files, "Copying postvane.cgi to %s\n" (the copy's
///   path), the line that says the web directory's owner can use it all,
///   what to do next (the README section with the web server snippets, the
///   check command, and the paths of the settings file, the log and the
///   record file), and last "\nTry:     <address of the sample page>\n"
///   (http://localhost and the web directory's path under the document
///   root, DOCUMENT_ROOT when set, else /var/www/html; for a web directory
///   outside it, the rule in words).
/// Returns 1 only then: every file written, the program copied (or, run
/// from the cgi-bin directory itself, found in place), everything given
/// the web directory's owner and group, and all of it usable by that user.
/// Returns 0 when the program copy failed ("Copy failed %s %s\n" with the
/// destination and the reason, the other files written), when an owner,
/// group or mode could not be set (each item listed with the system's
/// reason; a work directory that is a symbolic link is not given away and
/// is listed too), or when the web directory's owner can't use what was
/// installed (each item listed with what it can't do and why).
/// Without a fully qualified name for helo it says so on standard error
/// ("Note: this machine has no fully qualified name; ...").
/// Returns 0 at once when one of the six files cannot be written, after
/// "Unable to write %s %s\n" with its path and the reason; files written
/// before stay, later ones are not written and the program is not copied.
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
/// When home cannot be examined or is not a directory, writes "The web html
/// directory (%s) can't be used: %s\n" (the system's error text, "Not a
/// directory" for a path that is not one) and "\nNot installed: nothing
/// was written.\n" to standard output and ends the process with exit
/// status 1. (do_install checks the directory before, so this happens only
/// when it goes meanwhile.)
int get_uidgid(const char *home, int *uid, int *gid);
