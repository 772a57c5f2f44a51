import { Typography } from '@mui/material';
import { useQuery } from '@tanstack/react-query';
import * as subprocess from '../../services/subprocess';
import { useI18n } from '../../frame/appearance';

// One line: how the client keeps the processes of the commands it runs together.
export function ContainmentLine() {
  const { t } = useI18n();
  const mode = useQuery({
    queryKey: ['subprocess', 'containment'],
    queryFn: subprocess.containment,
    enabled: subprocess.CONTAINMENT_AVAILABLE,
    staleTime: Infinity,
  });
  if (!mode.data) return null;
  const key =
    mode.data === 'cgroup' ? 'cgroup' : mode.data === 'namespace' ? 'namespace' : 'processGroup';
  return (
    <Typography variant="body2" color="text.secondary" data-testid="about-containment" data-mode={mode.data}>
      {t(`settings.about.containment.${key}`)}
    </Typography>
  );
}
