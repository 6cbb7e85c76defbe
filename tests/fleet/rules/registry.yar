rule Fleet_Planted_Service
{
    strings:
        $name = "DrelFleetService" wide
    condition:
        $name
}
