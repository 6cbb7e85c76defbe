# Live Response: collects one drel run once it has ended.
#
#   run drel-collect.ps1 -parameters "-RunId detect-1"
#   getfile "C:\ProgramData\drel\detect-1\collect-detect-1.zip"
#
# The run has ended when its record's last run has an "end" line; before
# that, this says so and collects nothing. The zip holds the report, the
# record, the plan (of an apply), the console and the exit code: never the
# backups, which stay on the machine for a restore. getfile through the API
# takes at most 20 MB; the script says when the zip is larger.
param(
  [Parameter(Mandatory = $true)][ValidatePattern('^[A-Za-z0-9._-]+$')][string]$RunId,
  [string]$WorkFolder = 'C:\ProgramData\drel'
)
$ErrorActionPreference = 'Stop'
$run = Join-Path $WorkFolder $RunId
$output = Join-Path $run 'output'
$record = Join-Path $output 'backup\journal.jsonl'
if (-not (Test-Path -LiteralPath $record)) {
  Write-Output "not yet: $record does not exist (still starting, or drel refused to run: see $output\console.txt)"
  if (Test-Path -LiteralPath (Join-Path $output 'console.txt')) {
    Get-Content -LiteralPath (Join-Path $output 'console.txt') -Tail 20
  }
  exit 1
}
$lines = Get-Content -LiteralPath $record
$start = -1
for ($i = 0; $i -lt $lines.Count; $i++) {
  if ($lines[$i] -match '"event":"start"') { $start = $i }
}
$ended = $false
if ($start -ge 0) {
  for ($i = $start; $i -lt $lines.Count; $i++) {
    if ($lines[$i] -match '"event":"end"') { $ended = $true }
  }
}
if (-not $ended) {
  Write-Output "not yet: the run has no end line in its record; drel is still running"
  exit 1
}
$files = @()
foreach ($name in @('output\QOVlog.log', 'output\backup\journal.jsonl', 'output\console.txt',
                    'output\exit-code', 'plan.jsonl')) {
  $path = Join-Path $run $name
  if (Test-Path -LiteralPath $path) { $files += $path }
}
$zip = Join-Path $run "collect-$RunId.zip"
Compress-Archive -LiteralPath $files -DestinationPath $zip -Force
$size = (Get-Item -LiteralPath $zip).Length
Write-Output "collected $($files.Count) files into $zip ($size bytes)"
if ($size -gt 20MB) { Write-Output "larger than the 20 MB that getfile takes through the API" }
