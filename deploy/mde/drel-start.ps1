# Live Response: starts drel detached on this machine, so that a run may
# outlast the 10 minutes Live Response gives one command.
#
#   putfile drel-kit-windows.zip
#   putfile drel-kit-windows.zip.sha256
#   run drel-start.ps1 -parameters "-RunId detect-1 -Mode detect"
#   (later, for the host's own reviewed plan:)
#   putfile plan.jsonl
#   run drel-start.ps1 -parameters "-RunId apply-1 -Mode apply"
#
# The kit's sha256 is checked before anything of it runs. Files put with
# putfile land in Live Response's downloads folder; drel works in a
# persistent folder below C:\ProgramData\drel, one per run, where its backups
# stay for a restore. Writes the run's folder, then ends at once.
param(
  [Parameter(Mandatory = $true)][ValidatePattern('^[A-Za-z0-9._-]+$')][string]$RunId,
  [ValidateSet('detect', 'apply')][string]$Mode = 'detect',
  [string]$WorkFolder = 'C:\ProgramData\drel'
)
$ErrorActionPreference = 'Stop'
$downloads = 'C:\ProgramData\Microsoft\Windows Defender Advanced Threat Protection\Downloads'
$kit = Join-Path $downloads 'drel-kit-windows.zip'
$expected = ((Get-Content -LiteralPath "$kit.sha256" -TotalCount 1) -split '\s+')[0]
$actual = (Get-FileHash -LiteralPath $kit -Algorithm SHA256).Hash
if ($actual -ne $expected) {
  Write-Output "refused: the kit's sha256 is $actual, not $expected; nothing was run"
  exit 1
}
$run = Join-Path $WorkFolder $RunId
if (Test-Path -LiteralPath $run) {
  Write-Output "refused: $run exists already (a run of that name); nothing was run"
  exit 1
}
New-Item -ItemType Directory -Path $run | Out-Null
Copy-Item -LiteralPath $kit -Destination (Join-Path $run 'drel-kit-windows.zip')
Expand-Archive -LiteralPath (Join-Path $run 'drel-kit-windows.zip') -DestinationPath $run
$arguments = @('--detect-only')
if ($Mode -eq 'apply') {
  $plan = Join-Path $run 'plan.jsonl'
  Copy-Item -LiteralPath (Join-Path $downloads 'plan.jsonl') -Destination $plan
  $arguments = @('--apply', "`"$plan`"")
}
$wrapper = Join-Path $run 'drel-kit\drel-run.cmd'
$output = Join-Path $run 'output'
# Through WMI, so that the run is no child of this Live Response command and
# lives on when the command's time is up.
$command = "cmd.exe /c `"`"$wrapper`" `"$output`" $($arguments -join ' ')`""
$started = Invoke-CimMethod -ClassName Win32_Process -MethodName Create `
  -Arguments @{ CommandLine = $command; CurrentDirectory = $run }
if ($started.ReturnValue -ne 0) {
  Write-Output "drel could not be started (Win32_Process.Create returned $($started.ReturnValue))"
  exit 1
}
Write-Output "started drel ($Mode) as process $($started.ProcessId) in $run; collect with drel-collect.ps1 -RunId $RunId"
