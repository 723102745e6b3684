-- wrk script of bench/registry_bench: every request asks getTutkUID for a
-- device picked at random from the lines of the file named by
-- REGISTRY_BENCH_TARGETS (one request path a line).
local paths = {}

function init(args)
  local name = os.getenv("REGISTRY_BENCH_TARGETS")
  for line in io.lines(name) do
    paths[#paths + 1] = line
  end
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
end

function request()
  return wrk.format("GET", paths[math.random(#paths)])
end
