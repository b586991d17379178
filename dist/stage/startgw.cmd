# Start list of the Korvell Client VPN service (corvexsvc): the daemons that run while the
# service runs, started in this order. Only lines of the form
#     @start /b <program> <arguments>
# count; every other line is ignored. %NAME% is replaced by the environment variable NAME
# after the line is split into program and arguments. A program named without a directory
# is looked for in the install directory. The daemons of this list carry -mgtd, so that they
# end when the service stops. The log service comes first: the service waits for it to be
# ready before it starts the next daemon.
@start /b logkeeper -mgtd
@start /b vantaroute -mgtd
