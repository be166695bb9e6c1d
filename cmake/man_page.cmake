# Writes the manual page ruk.1 from the help that the built ruk prints, so the
# page and `ruk help` cannot disagree. Run as: cmake -DRUK=path -DOUT=path -P man_page.cmake
# The user's own prefix setting must not reach the page: ruk runs with none.
cmake_policy(SET CMP0054 NEW)
foreach(what help -V)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=RUK_PREFIX XDG_CONFIG_HOME=/nonexistent ${RUK} ${what}
    OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${RUK} ${what} failed: ${status}")
  endif()
  if(what STREQUAL "help")
    set(help "${output}")
  else()
    string(STRIP "${output}" version)
  endif()
endforeach()

# Backslashes are roff's escapes, and a line that starts with . or ' would be a request.
function(roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(FIND "${help}" "\nkeys (prefix is" keys_at)
if(keys_at LESS 0)
  message(FATAL_ERROR "the help has no key list")
endif()
string(SUBSTRING "${help}" 0 ${keys_at} usage)
math(EXPR keys_at "${keys_at} + 1")
string(SUBSTRING "${help}" ${keys_at} -1 keys)
# The usage's first line is the synopsis; the commands follow its blank line.
string(REGEX REPLACE "^usage: ruk \\[command\\]\n\n" "" commands "${usage}")
# Trailing newlines go; the leading blanks are the layout.
string(REGEX REPLACE "\n+$" "" commands "${commands}")
string(REGEX REPLACE "\n+$" "" keys "${keys}")
roff_text("${commands}" commands)
roff_text("${keys}" keys)
roff_text("${version}" version)

file(WRITE "${OUT}" ".TH RUK 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
ruk \\- a terminal multiplexer for many AI coding agents at once
.SH SYNOPSIS
.B ruk
.RI [ command ]
.SH DESCRIPTION
.B ruk
keeps a background server that owns any number of windows, each a pseudo
terminal running a shell or a coding agent, and shows one of them in the
attached terminal beside a sidebar of every agent and its state. Without a
command it attaches, starting the server if needed.
.SH COMMANDS
.nf
${commands}
.fi
.SH KEYS
.nf
${keys}
.fi
.SH FILES
The configuration directory is \\fI$XDG_CONFIG_HOME/ruk\\fR (else
\\fI~/.config/ruk\\fR). It holds \\fIhosts\\fR (saved machines),
\\fInotify\\fR and \\fIupdate\\fR (\"off\" turns those off) and \\fIprefix\\fR
(the prefix key, like ctrl+a).
.SH ENVIRONMENT
.TP
.B RUK_PREFIX
the prefix key, over the \\fIprefix\\fR file
.TP
.B RUK_RELAY
\"1\" keeps the terminal in the attach client, which then relays every key and
frame, instead of handing it to the server
.TP
.B RUK_SSH
the ssh program used to reach other machines
.TP
.B XDG_RUNTIME_DIR
where the server's socket and log live
")
