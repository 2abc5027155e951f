// run - one CGI request from start to finish: the request driver.
//
// SUMMARY
//   request_run() handles the request the web server started the program
//   for: the settings named after the script (<root>.ini, config.h), the
//   log in the work directory they name, the form, then the spam defence
//   (defence.h) and the stages do_required, do_record and do_email, each
//   only after the one before succeeded, and last the answer (answer.h:
//   status, headers, and the page sent.htm or failed.htm, a redirect or
//   JSON). Nothing is written to standard output before the outcome is
//   known. Right after the record the webhook deliveries are queued; with
//   `deliver after` the mail stage makes the mail whole and queues it
//   instead of sending it (mail_build, deliver_queue; one that can't be
//   queued is sent at once). Whatever the run queued goes out once the
//   answer is written, from a process that has let go of the web server
//   (deliver.h: deliver_after_answer). An OPTIONS request gets the CORS preflight answer, a GET or HEAD
//   without any field a 405, a GET for a challenge its JSON, a body over
//   max_body a 413 before it is read, and a body cgi_decode refuses (a type
//   not taken 415, a malformed multipart or JSON body 400, a JSON field
//   that is no plain value or a file where uploads are off 422) its status
//   and reason. With `uploads` set, the files of a multipart body go to the
//   upload sink (uploads.h) as they arrive; they are put in place just
//   before the record (or the spam box) and kept once it is written, and
//   every file of a post that did not become a record is removed before
//   the run ends. A settings problem fails the run
//   with its first problem as the reason (500; the log is opened first when
//   the file named a usable work directory).
//
//   Log lines (information level, <work>/<root>.log): "Call cgi_decode",
//   "Get required fields", "Record results", "postvane: N webhook
//   deliveries queued", "Send the email" (deliver now) or "Queue the
//   email" and "postvane: mail queued as <name>, to be sent after the
//   answer" (deliver after; "postvane: the mail could not be queued
//   (<why>); sending it now" at error level when it can't be),
//   "postvane: Send email failed (<reason>)", then "Finished ok" or
//   "Failed for some reason (<reason>)"; for the defence "Challenge sent",
//   "Refused (<cause>)" or "Spam (<cause>), kept in <root>.spam". The log
//   keeps the full reason; for a failure on the site's side it is an error
//   line with the reference the visitor is shown instead (failure.h).
//
// STATE OWNED
//   The answer stream's buffer, and the run's Config (installed with
//   config_use for the stages).
#pragma once

/// is_cgi_run - whether the process runs under a web server: the CGI
/// variable GATEWAY_INTERFACE or REQUEST_METHOD is set (even to empty
/// text). A web server passes a query string without '=' as command-line
/// words, so the entry ignores those words in a CGI run.
int is_cgi_run();

/// request_run - handle one CGI request (see SUMMARY). Returns the exit
/// status, 1 in every outcome: the client learns the outcome from the
/// status and the page.
int request_run();
