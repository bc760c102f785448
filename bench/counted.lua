-- wrk requests for bench/api.sh and bench/api_instructions.sh, each with a
-- number of its own. The server answers a ZVdice command asked again from
-- one address in a second already used for it from the next unused second;
-- a load generator at one address asks a command of its own each time (the
-- damage target, or a word the module ignores after #ZVmake1), so every
-- request rolls at once. Every path, not just those, gets its requests made
-- the same way (a prefix and a suffix made once, a counter between them; a
-- parameter the server ignores where no command takes it), so that the
-- client's own work is the same whatever is asked: wrk's per-request
-- wrk.format() costs more than some answers do.
local count = 0
local head, tail
init = function(args)
  local path = wrk.path
  if path:sub(-1) ~= "," and path:sub(-3) ~= "%20" then
    path = path .. (path:find("?", 1, true) and "&n=" or "?n=")
  end
  head, tail = wrk.format("GET", path .. "\0"):match("^(.-)%z(.*)$")
end
request = function()
  count = count + 1
  return head .. count .. tail
end
